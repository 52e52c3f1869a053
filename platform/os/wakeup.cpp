// SPDX-License-Identifier: MIT

#include "platform/os/wakeup.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace platform {

WakeUp::WakeUp() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

WakeUp::~WakeUp()
{
    close(m_fd);
}

void WakeUp::signal() const
{
    const std::uint64_t one = 1;
    ssize_t rc;
    // A full counter ends the loop with EAGAIN; the descriptor is readable already, so the wake-up
    // still arrives.
    do
        rc = write(m_fd, &one, sizeof one);
    while (rc < 0 && errno == EINTR);
}

bool WakeUp::signalled() const
{
    pollfd ready = {m_fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 1;
}

void WakeUp::drain() const
{
    // One read takes the whole count, so several signals merge into one; with none pending it
    // returns at once.
    std::uint64_t count;
    [[maybe_unused]] const ssize_t got = read(m_fd, &count, sizeof count);
}

} // namespace platform
