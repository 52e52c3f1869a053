// SPDX-License-Identifier: MIT

#include "platform/os/trust.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace platform {

namespace {

bool ours(const struct stat& st, mode_t type)
{
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid();
}

bool privateToUs(const struct stat& st, mode_t type)
{
    // 077 covers the group and other bits: 0700 and 0600 pass, while 0750 leaves 050 and fails.
    return ours(st, type) && (st.st_mode & 077) == 0;
}

} // namespace

bool isPrivateDirectory(const std::string& path)
{
    struct stat st;
    // lstat reports a symlink as a symlink, so a link to a private directory fails the type test.
    return !path.empty() && lstat(path.c_str(), &st) == 0 && privateToUs(st, S_IFDIR);
}

bool isOwnedAndPrivate(int fd, mode_t type)
{
    struct stat st;
    return fstat(fd, &st) == 0 && privateToUs(st, type);
}

bool isOurs(int fd, mode_t type)
{
    struct stat st;
    return fstat(fd, &st) == 0 && ours(st, type);
}

bool isOurs(int dirFd, const char* name, mode_t type)
{
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && ours(st, type);
}

bool peerIsUs(int socket)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    // The kernel recorded these credentials when the connection was set up; a later change of user
    // in the peer does not show.
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

UniqueFd openDirectory(int at, const char* name)
{
    return UniqueFd(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd openPrivateDirectory(int at, const char* name)
{
    UniqueFd dir = openDirectory(at, name);
    // Checking after the open ties the answer to this very directory, whatever takes its name
    // later.
    return dir && isOwnedAndPrivate(dir.get(), S_IFDIR) ? std::move(dir) : UniqueFd();
}

} // namespace platform
