// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/uniquefd.h"

#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

// The notify protocol of the service manager ($NOTIFY_SOCKET, a path or an abstract "@name"), sent so that
// the caller never waits: libsystemd's sd_notify blocks while the manager's queue is full, and a loop that
// feeds a watchdog must not. Each message is one datagram.
class ServiceNotifier
{
public:
    enum class Sent
    {
        Sent,
        NoManager, // no NOTIFY_SOCKET, or one this cannot reach: nothing is told
        QueueFull, // the manager has not taken what came before: this message is dropped
        Failed,
    };

    // Reads NOTIFY_SOCKET once.
    ServiceNotifier();

    Sent send(std::string_view state) const;

private:
    UniqueFd m_socket;
    sockaddr_un m_address{};
    socklen_t m_length = 0;
};

} // namespace platform
