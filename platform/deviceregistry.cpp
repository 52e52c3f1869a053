/*
 * Records which devices are present as directories on disk, one per device, grouped by interface
 * class under the user's runtime directory. A driver builds its directory under a hidden name,
 * locks a file in it, binds two listening sockets and then renames it into place. A reader lists
 * the class directory once, keeps the sorted names of the entries that pass the presence check,
 * and repeats that check whenever an index is enumerated. The lock is what ties the two sides
 * together: the kernel drops it when the driver dies, so files left behind no longer count as a
 * device, and the next driver of that name clears them.
 */
#include "deviceregistry.h"
#include "runtimedir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Indexed by pipe number, in step with m_listeners.
constexpr const char* PipeNames[PublishedInterface::PipeCount] = {"PIPE00", "PIPE01"};

// A file descriptor closed when it goes out of scope.
class Fd
{
public:
    // Takes a failed open's -1 as it is; the object then tests false and closes nothing.
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it from then on.
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// O_NOFOLLOW refuses a symlink only in the last part of a name, so openClassDirectory opens the
// registry's levels one by one.
int openDirectory(int at, const char* name)
{
    return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Looks at the open descriptor, not a name, so the object checked is the one used afterwards. Any
// group or other bit fails it: 0700 passes, while 0750 leaves 050 and does not.
bool ownedAndPrivate(int fd, mode_t type)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

// The name itself is examined, so a symlink to a socket does not count as one.
bool isOurSocket(int dirFd, const char* name)
{
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// The lock is held by its driver when a shared probe cannot be had.
bool lockHeldByDriver(int dirFd)
{
    // Closing this descriptor on return also drops the shared lock that a successful probe took.
    Fd lock(openat(dirFd, "lock", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!lock || fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    int rc;
    do
        rc = flock(lock.get(), LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // Only a conflicting lock counts as a driver; any other error reads as absent. Shared probes
    // do not conflict, so two readers never take each other for a driver.
    return rc != 0 && errno == EWOULDBLOCK;
}

bool instancePresent(int classFd, const std::string& name)
{
    // A directory that vanishes between these steps simply fails one of them and reads as not
    // present.
    Fd dir(openDirectory(classFd, name.c_str()));
    return dir && ownedAndPrivate(dir.get(), S_IFDIR) && lockHeldByDriver(dir.get()) &&
           isOurSocket(dir.get(), PipeNames[0]) && isOurSocket(dir.get(), PipeNames[1]);
}

// Opens runtime/device-interfaces/{CLASS}, following no symlink on the way; -1 when it is missing.
int openClassDirectory(const Guid& interfaceClass, bool create)
{
    const std::string runtime = runtimeDirectory();
    if (runtime.empty())
        return -1;
    Fd top(openDirectory(AT_FDCWD, runtime.c_str()));
    if (!top)
        return -1;
    const std::string classPart = interfaceClass.toString();
    // Opens one level below at, creating it first if asked. A directory that exists already still
    // has to pass the owner and mode check; its mode is not repaired.
    auto step = [create](int at, const char* name) {
        if (create && mkdirat(at, name, 0700) != 0 && errno != EEXIST)
            return -1;
        Fd next(openDirectory(at, name));
        return next && ownedAndPrivate(next.get(), S_IFDIR) ? next.release() : -1;
    };
    // The intermediate descriptor closes here, while the one returned belongs to the caller.
    Fd devices(step(top.get(), "device-interfaces"));
    return devices ? step(devices.get(), classPart.c_str()) : -1;
}

// Removes one instance directory with the files the ABI puts there (a stale entry or our own).
void removeInstance(int classFd, const std::string& name)
{
    Fd dir(openDirectory(classFd, name.c_str()));
    // What does not open as a directory, such as a plain file or a symlink, is unlinked by name.
    if (!dir) {
        unlinkat(classFd, name.c_str(), 0);
        return;
    }
    for (const char* file : {PipeNames[0], PipeNames[1], "lock"})
        unlinkat(dir.get(), file, 0);
    // Only an empty directory goes. One holding other files stays, and publish then fails at its
    // rename.
    unlinkat(classFd, name.c_str(), AT_REMOVEDIR);
}

class RegistrySet : public DeviceRegistry::InterfaceSet
{
public:
    // Takes ownership of classFd; a negative one makes an empty set.
    explicit RegistrySet(int classFd, std::string classPath)
        : m_classFd(classFd), m_classPath(std::move(classPath))
    {
        if (m_classFd < 0)
            return;
        // closedir closes the descriptor it was given, so the listing uses a duplicate and
        // m_classFd stays open for later checks.
        Fd listFd(dup(m_classFd));
        DIR* dir = listFd ? fdopendir(listFd.get()) : nullptr;
        if (!dir)
            return;
        // The stream owns the descriptor only once fdopendir has succeeded; until then listFd
        // closes it.
        listFd.release();
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The dot test skips "." and "..", and also the hidden names under which publish
            // builds.
            if (name.front() != '.' && instancePresent(m_classFd, name))
                m_names.push_back(std::move(name));
        }
        closedir(dir);
        std::sort(m_names.begin(), m_names.end()); // char_traits<char> compares bytes as unsigned
    }
    ~RegistrySet() override
    {
        if (m_classFd >= 0)
            close(m_classFd);
    }

    DeviceRegistry::Enumeration enumerate(std::uint32_t index) const
    {
        // The names stay fixed, so indices do not shift: if the second of three devices goes,
        // index 1 gives Failed and index 2 can still be Found.
        if (index >= m_names.size())
            return DeviceRegistry::Enumeration::NoMoreItems;
        // The driver may have gone since the set was taken.
        return instancePresent(m_classFd, m_names[index]) ? DeviceRegistry::Enumeration::Found
                                                          : DeviceRegistry::Enumeration::Failed;
    }
    // Answers from the snapshot without checking again, so the device may be gone by the time the
    // path is used.
    std::optional<std::string> path(std::uint32_t index) const
    {
        if (index >= m_names.size())
            return std::nullopt;
        return m_classPath + "/" + m_names[index];
    }

private:
    int m_classFd;
    std::string m_classPath;
    std::vector<std::string> m_names;
};

class SystemRegistry : public DeviceRegistry
{
public:
    InterfaceSet* openSet(const Guid& interfaceClass) override
    {
        const std::string classPath = interfaceClassDirectory(interfaceClass);
        if (classPath.empty())
            return nullptr;
        // A class nobody has published yet is an empty set, not an error.
        return new RegistrySet(openClassDirectory(interfaceClass, false), classPath);
    }
    Enumeration enumerate(InterfaceSet* set, std::uint32_t index) override
    {
        // The cast is unchecked: set must come from this registry's openSet and not have been
        // closed yet.
        return static_cast<RegistrySet*>(set)->enumerate(index);
    }
    std::optional<std::string> devicePath(InterfaceSet* set, std::uint32_t index) override
    {
        return static_cast<RegistrySet*>(set)->path(index);
    }
    void closeSet(InterfaceSet* set) override { delete set; }
};

bool bindListener(int dirFd, const char* name, int* listener)
{
    Fd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Through the directory's descriptor, so the socket path limit never meets a long runtime path.
    std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd, name);
    // A failure after bind leaves the socket file behind; publish removes it with the rest of the
    // temporary directory.
    if (!sock || bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(sock.get(), 16) != 0)
        return false;
    *listener = sock.release();
    return true;
}

} // namespace

DeviceRegistry& systemDeviceRegistry()
{
    static SystemRegistry registry;
    return registry;
}

std::string interfaceClassDirectory(const Guid& interfaceClass)
{
    const std::string runtime = runtimeDirectory();
    return runtime.empty() ? runtime : runtime + "/device-interfaces/" + interfaceClass.toString();
}

const char* PublishedInterface::pipeName(int pipe)
{
    return PipeNames[pipe];
}

std::unique_ptr<PublishedInterface> PublishedInterface::publish(const Guid& interfaceClass,
                                                                const std::string& instance, std::string* error)
{
    // Appends the text of errno when it is not zero, so errno has to be right at the moment of
    // each call.
    auto fail = [error](std::string message) {
        if (error)
            *error = message + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return nullptr;
    };
    errno = 0;
    // Enumeration would skip a name with a leading dot, and a slash would lead out of the class
    // directory.
    if (instance.empty() || instance.front() == '.' || instance.find('/') != std::string::npos)
        return fail("invalid instance name '" + instance + "'");
    Fd classFd(openClassDirectory(interfaceClass, true));
    if (!classFd)
        return fail("no private runtime directory for the device registry (set XDG_RUNTIME_DIR)");
    if (instancePresent(classFd.get(), instance)) {
        // A lock found held leaves EWOULDBLOCK in errno, which would add a misleading reason to
        // the message.
        errno = 0;
        return fail("a device '" + instance + "' is present already");
    }
    removeInstance(classFd.get(), instance); // a stale entry left by a killed driver

    // The process id keeps drivers publishing the same name at once out of each other's directory;
    // a leftover under a reused id is removed next.
    const std::string temporary = "." + instance + ".tmp." + std::to_string(getpid());
    removeInstance(classFd.get(), temporary);
    if (mkdirat(classFd.get(), temporary.c_str(), 0700) != 0)
        return fail("cannot create " + temporary);
    std::unique_ptr<PublishedInterface> published(new PublishedInterface);
    Fd dir(openDirectory(classFd.get(), temporary.c_str()));
    published->m_lockFd =
        dir ? openat(dir.get(), "lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    // The lock is taken before the rename, so the entry is already locked when it first becomes
    // visible. Lock and sockets belong to the files, not their path, and survive the rename.
    bool built = published->m_lockFd >= 0 && flock(published->m_lockFd, LOCK_EX | LOCK_NB) == 0 &&
                 bindListener(dir.get(), PipeNames[0], &published->m_listeners[0]) &&
                 bindListener(dir.get(), PipeNames[1], &published->m_listeners[1]);
    // If two drivers get this far with one name, RENAME_NOREPLACE makes the later one fail instead
    // of replacing the first.
    if (!built || renameat2(classFd.get(), temporary.c_str(), classFd.get(), instance.c_str(),
                            RENAME_NOREPLACE) != 0) {
        std::string message = "cannot publish device '" + instance + "'";
        // The cleanup makes system calls of its own, which could replace the error to be reported.
        int saved = errno;
        removeInstance(classFd.get(), temporary);
        errno = saved;
        return fail(message);
    }
    // Set only on success: after a failure the path is empty, so the destructor finds no directory
    // and only closes descriptors.
    published->m_path = interfaceClassDirectory(interfaceClass) + "/" + instance;
    return published;
}

PublishedInterface::~PublishedInterface()
{
    for (int& listener : m_listeners)
        close(listener);
    Fd dir(openDirectory(AT_FDCWD, m_path.c_str()));
    if (dir) {
        for (const char* file : {PipeNames[0], PipeNames[1], "lock"})
            unlinkat(dir.get(), file, 0);
        rmdir(m_path.c_str());
    }
    // Closing drops the lock. It comes last, after the files are unlinked, so the entry is not
    // left looking stale while its removal is still under way.
    close(m_lockFd);
}

} // namespace platform
