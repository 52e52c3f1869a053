#include "platform/os/registrylayout.h"

#include "platform/os/runtimedir.h"
#include "platform/os/trust.h"
#include "protocol/pipes.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The lock is held by its driver when a shared probe cannot be had.
bool lockHeldByDriver(int dirFd)
{
    UniqueFd lock(openat(dirFd, InstanceLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock || !isOurs(lock.get(), S_IFREG))
        return false;
    int rc;
    do
        rc = flock(lock.get(), LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

} // namespace

std::string interfaceClassDirectory(const protocol::Guid& interfaceClass)
{
    const std::string runtime = runtimeDirectory();
    return runtime.empty() ? runtime : runtime + "/device-interfaces/" + interfaceClass.toString();
}

UniqueFd openClassDirectory(const protocol::Guid& interfaceClass, bool create)
{
    const std::string runtime = runtimeDirectory();
    if (runtime.empty())
        return UniqueFd();
    UniqueFd top = openDirectory(AT_FDCWD, runtime.c_str());
    if (!top)
        return UniqueFd();
    auto step = [create](int at, const char* name) {
        if (create && mkdirat(at, name, 0700) != 0 && errno != EEXIST)
            return UniqueFd();
        return openPrivateDirectory(at, name);
    };
    UniqueFd devices = step(top.get(), "device-interfaces");
    return devices ? step(devices.get(), interfaceClass.toString().c_str()) : UniqueFd();
}

bool instancePresent(int classFd, const std::string& name)
{
    const UniqueFd dir = openPrivateDirectory(classFd, name.c_str());
    return dir && lockHeldByDriver(dir.get()) && isOurs(dir.get(), protocol::ReadPipeName, S_IFSOCK) &&
           isOurs(dir.get(), protocol::WritePipeName, S_IFSOCK);
}

void removeInstance(int classFd, const std::string& name)
{
    const UniqueFd dir = openDirectory(classFd, name.c_str());
    if (!dir) {
        unlinkat(classFd, name.c_str(), 0);
        return;
    }
    for (const char* file : {protocol::ReadPipeName, protocol::WritePipeName, InstanceLockName})
        unlinkat(dir.get(), file, 0);
    unlinkat(classFd, name.c_str(), AT_REMOVEDIR);
}

} // namespace platform
