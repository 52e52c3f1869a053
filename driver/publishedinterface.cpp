// SPDX-License-Identifier: MIT

#include "driver/publishedinterface.h"

#include "platform/os/registrylayout.h"
#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace driver {

namespace {

using platform::UniqueFd;

// Gives back an empty descriptor if the socket, its address, the bind or the listen fails, so the
// caller has one thing to test.
UniqueFd bindListener(int dirFd, const char* name)
{
    // Non-blocking because PipeServer::acceptConnections accepts until EAGAIN; a blocking listener
    // would hang the serving thread there once no client is left waiting.
    UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = platform::addressInDirectory(dirFd, name);
    if (!sock || !address ||
        bind(sock.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        listen(sock.get(), 16) != 0)
        return UniqueFd();
    return sock;
}

} // namespace

std::unique_ptr<PublishedInterface> PublishedInterface::publish(const protocol::Guid& interfaceClass,
                                                                const std::string& instance,
                                                                std::string* error)
{
    // Adds the system's error text whenever errno is not zero, so a failure without a system cause
    // must reach it with errno cleared.
    auto fail = [error](std::string message) {
        if (error)
            *error = message + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return nullptr;
    };
    errno = 0;
    // A slash would lead out of the class directory, and a leading dot is kept for the temporary
    // names below: "a/b" and ".x" are both refused.
    if (instance.empty() || instance.front() == '.' || instance.find('/') != std::string::npos)
        return fail("invalid instance name '" + instance + "'");
    const UniqueFd classFd = platform::openClassDirectory(interfaceClass, true);
    if (!classFd)
        return fail("no private runtime directory for the device registry (set XDG_RUNTIME_DIR)");
    // A stale entry left by a killed driver goes; one whose driver lives (its lock held) stays.
    if (!platform::removeStaleInstance(classFd.get(), instance)) {
        if (errno != EWOULDBLOCK)
            return fail("cannot tell whether the entry '" + instance + "' is stale");
        // The held lock is the expected answer here, and its error text would only confuse the
        // message.
        errno = 0;
        return fail("a device '" + instance + "' is present already");
    }

    // The thread's id: two threads of one process may publish at once.
    const std::string temporary = "." + instance + ".tmp." + std::to_string(gettid());
    // Thread ids are reused, so a killed publisher may have left this very name, and mkdirat would
    // fail on it.
    platform::removeInstance(classFd.get(), temporary);
    if (mkdirat(classFd.get(), temporary.c_str(), 0700) != 0)
        return fail("cannot create " + temporary);
    std::unique_ptr<PublishedInterface> published(new PublishedInterface);
    const UniqueFd dir = platform::openDirectory(classFd.get(), temporary.c_str());
    struct stat st;
    if (dir && fstat(dir.get(), &st) == 0) {
        // A rename keeps device and inode, so the destructor can still recognise this directory
        // under its final name.
        published->m_device = st.st_dev;
        published->m_inode = st.st_ino;
        published->m_lock.reset(openat(dir.get(), platform::InstanceLockName,
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    // Locked before the rename: an entry visible without its lock would look stale to another
    // publisher, which would remove it.
    bool built = published->m_lock && flock(published->m_lock.get(), LOCK_EX | LOCK_NB) == 0;
    for (int pipe = 0; built && pipe < protocol::PipeCount; ++pipe) {
        published->m_listeners[pipe] = bindListener(dir.get(), protocol::PipeNames[pipe]);
        built = static_cast<bool>(published->m_listeners[pipe]);
    }
    // RENAME_NOREPLACE settles a race: if another publisher took the name since the stale check,
    // this fails and leaves that entry alone.
    if (!built ||
        renameat2(classFd.get(), temporary.c_str(), classFd.get(), instance.c_str(), RENAME_NOREPLACE) != 0) {
        std::string message = "cannot publish device '" + instance + "'";
        // The cleanup makes system calls of its own, which may overwrite the errno that fail
        // reports.
        int saved = errno;
        platform::removeInstance(classFd.get(), temporary);
        errno = saved;
        return fail(message);
    }
    // Set only after the rename; until then the path is empty and names no entry for the
    // destructor to remove.
    published->m_path = platform::interfaceClassDirectory(interfaceClass) + "/" + instance;
    return published;
}

// The lock is a member, so it is released only after this body has finished removing the entry.
PublishedInterface::~PublishedInterface()
{
    for (platform::UniqueFd& listener : m_listeners)
        listener.reset();
    // Only our own entry, and while its lock is still held: once ours has gone, another driver may have
    // published under the same name.
    const UniqueFd dir = platform::openDirectory(AT_FDCWD, m_path.c_str());
    struct stat st;
    if (dir && fstat(dir.get(), &st) == 0 && st.st_dev == m_device && st.st_ino == m_inode) {
        // rmdir takes only an empty directory, so the files go first.
        for (const char* file : {protocol::ReadPipeName, protocol::WritePipeName, platform::InstanceLockName})
            unlinkat(dir.get(), file, 0);
        rmdir(m_path.c_str());
    }
}

} // namespace driver
