// SPDX-License-Identifier: MIT

#pragma once

#include <optional>
#include <string>
#include <sys/un.h>

namespace platform {

// The address of the socket name inside the directory open as dirFd, reached through /proc/self/fd so
// that a long runtime path never meets the 108-byte socket path limit; empty when even that is too long.
std::optional<sockaddr_un> addressInDirectory(int dirFd, const std::string& name);

} // namespace platform
