// SPDX-License-Identifier: MIT

#include "platform/os/unixaddress.h"

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>

namespace platform {

// Builds Unix socket addresses, returning nothing when a name does not fit sun_path. A
// directory-based address holds only the descriptor's number, so dirFd must stay open until the
// address has been used.
std::optional<sockaddr_un> addressInDirectory(int dirFd, const std::string& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length =
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
    // snprintf returns the untruncated length without the zero, so 108 for a 108-byte buffer
    // already means a cut path.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path)
        return std::nullopt;
    return address;
}

std::optional<std::pair<sockaddr_un, socklen_t>> namedSocketAddress(std::string_view name)
{
    sockaddr_un address{};
    // The size test comes first, so name[0] is never read from an empty name.
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') || name.size() >= sizeof address.sun_path)
        return std::nullopt;
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed address supplies it.
    name.copy(address.sun_path, name.size());
    const bool abstract = name[0] == '@';
    if (abstract)
        address.sun_path[0] = '\0';
    // A path's length counts its terminating zero; an abstract name's is its bytes alone.
    return std::pair(
        address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1)));
}

} // namespace platform
