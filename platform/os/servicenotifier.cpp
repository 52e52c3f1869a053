// SPDX-License-Identifier: MIT

#include "platform/os/servicenotifier.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

namespace {

// The manager's address, or false for a name that is not a Unix socket's.
bool managerAddress(const char* name, sockaddr_un* address, socklen_t* length)
{
    const std::size_t size = name ? std::strlen(name) : 0;
    if (size < 2 || (name[0] != '/' && name[0] != '@') || size >= sizeof(address->sun_path))
        return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, name, size);
    if (name[0] == '@')
        address->sun_path[0] = '\0';
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (name[0] == '/' ? 1 : 0));
    return true;
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
    sockaddr_un address{};
    socklen_t length = 0;
    if (!managerAddress(std::getenv("NOTIFY_SOCKET"), &address, &length))
        return;
    m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    m_address = address;
    m_length = length;
}

ServiceNotifier::Sent ServiceNotifier::send(std::string_view state) const
{
    if (!m_socket)
        return Sent::NoManager;
    // Addressed each time, not connected: a manager that re-executes binds its socket anew.
    if (::sendto(m_socket.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&m_address),
                 m_length) == static_cast<ssize_t>(state.size()))
        return Sent::Sent;
    return errno == EAGAIN ? Sent::QueueFull : Sent::Failed;
}

} // namespace platform
