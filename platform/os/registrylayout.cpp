// SPDX-License-Identifier: MIT

#include "platform/os/registrylayout.h"

#include "platform/os/runtimedir.h"
#include "platform/os/trust.h"
#include "protocol/pipes.h"

#include <cerrno>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {

namespace {

// The lock is held by its driver when a shared probe cannot be had. O_NONBLOCK: a FIFO in its place must
// not hold the enumeration (and the program's start) until someone writes to it.
bool lockHeldByDriver(int dirFd)
{
    UniqueFd lock(openat(dirFd, InstanceLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock || !isOurs(lock.get(), S_IFREG))
        return false;
    int rc;
    do
        rc = flock(lock.get(), LOCK_SH | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

// Takes the lock of an entry whose driver is gone. A driver holds its lock exclusively for as long as it
// serves; a probe (lockHeldByDriver) holds it shared for a moment, which is no reason to give up.
bool lockStaleEntry(int lock)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (flock(lock, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        if (flock(lock, LOCK_SH | LOCK_NB) != 0 && errno != EINTR)
            return false; // held exclusively: by a driver, or by another driver removing this entry
        sched_yield();
    }
    errno = EWOULDBLOCK;
    return false;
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

bool removeStaleInstance(int classFd, const std::string& name)
{
    const UniqueFd dir = openDirectory(classFd, name.c_str());
    if (!dir) {
        if (errno == ENOENT)
            return true;
        unlinkat(classFd, name.c_str(), 0); // no directory: no entry of a driver
        return true;
    }
    // A driver's lock is in its entry before the entry appears under its name, and stays until the driver
    // has emptied it.
    const UniqueFd lock(openat(dir.get(), InstanceLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!lock && errno != ENOENT && errno != ELOOP && errno != ENXIO)
        return false;
    struct stat st;
    if (lock && fstat(lock.get(), &st) == 0 && S_ISREG(st.st_mode) && !lockStaleEntry(lock.get()))
        return false;
    // Through the directory that was looked at: never another entry's files. The name itself may now be
    // another entry's, which is never empty, so rmdir leaves it.
    for (const char* file : {protocol::ReadPipeName, protocol::WritePipeName, InstanceLockName})
        unlinkat(dir.get(), file, 0);
    unlinkat(classFd, name.c_str(), AT_REMOVEDIR);
    return true;
}

} // namespace platform
