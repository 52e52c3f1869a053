// SPDX-License-Identifier: MIT

#include "platform/os/unixaddress.h"

#include <cstdio>
#include <sys/socket.h>

namespace platform {

// dirFd must stay open until the address has been used, because the path goes through its number.
std::optional<sockaddr_un> addressInDirectory(int dirFd, const std::string& name)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length =
        std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dirFd, name.c_str());
    // The length leaves out the final null: 107 characters fit, 108 give nullopt.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof address.sun_path)
        return std::nullopt;
    return address;
}

} // namespace platform
