// SPDX-License-Identifier: MIT

#pragma once

// Who may stand behind a directory, a file or a socket. Every check of ownership, permissions and peer
// credentials that the registry, the pipes, the session lock and the drivers rely on lives here.

#include "platform/os/uniquefd.h"

#include <string>
#include <sys/types.h>

namespace platform {

// A real directory (not a symlink) owned by us with no group or other access bits.
bool isPrivateDirectory(const std::string& path);

// The open file is of type (S_IFDIR, S_IFREG, ...), owned by us, and has no group or other access bits.
bool isOwnedAndPrivate(int fd, mode_t type);

// The open file is of type and owned by us.
bool isOurs(int fd, mode_t type);

// The entry name in the directory dirFd, not followed if it is a symlink, is of type and owned by us.
bool isOurs(int dirFd, const char* name, mode_t type);

// The process at the other end of a connected Unix socket runs as us.
bool peerIsUs(int socket);

// Opens the directory name (relative to the directory at, or absolute), following no symlink at its end.
UniqueFd openDirectory(int at, const char* name);

// The same, and only when the directory is private (isOwnedAndPrivate).
UniqueFd openPrivateDirectory(int at, const char* name);

} // namespace platform
