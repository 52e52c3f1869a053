// SPDX-License-Identifier: MIT

#include "platform/os/servicenotifier.h"

#include "platform/os/unixaddress.h"

#include <cerrno>
#include <cstdlib>
#include <sys/socket.h>
#include <tuple>

namespace platform {

// Looks up the manager's address once, then sends each state as one datagram without blocking;
// without a usable address m_socket stays closed, and send() answers NoManager.
ServiceNotifier::ServiceNotifier()
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    const auto address = namedSocketAddress(name ? name : "");
    if (!address)
        return;
    m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The length is kept too, because an abstract name ends where the length says, not at a null
    // byte.
    std::tie(m_address, m_length) = *address;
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
    // The dropped message is not kept for a retry.
    return errno == EAGAIN ? Sent::QueueFull : Sent::Failed;
}

} // namespace platform
