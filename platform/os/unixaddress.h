// SPDX-License-Identifier: MIT

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

namespace platform {

// The address of the socket name inside the directory open as dirFd, reached through /proc/self/fd so
// that a long runtime path never meets the 108-byte socket path limit; empty when even that is too long.
std::optional<sockaddr_un> addressInDirectory(int dirFd, const std::string& name);

// The address of the socket a path names, or "@name" an abstract one (as the service manager's notify socket
// may be named), with its length; none for any other name, or one too long.
std::optional<std::pair<sockaddr_un, socklen_t>> namedSocketAddress(std::string_view name);

} // namespace platform
