// SPDX-License-Identifier: MIT

#include "platform/os/polledbus.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

namespace platform {

// Keeps one sd-bus connection for a poll loop, which polls fd() for events() until deadline() and
// then calls process(). A null m_bus, after a failed open or a lost connection, makes fd() -1,
// events() 0 and process() a no-op.
PolledBus::PolledBus(std::string* problem)
{
    if (const int r = sd_bus_open_system(&m_bus); r < 0) {
        m_bus = nullptr;
        *problem = std::string("no system bus: ") + std::strerror(-r);
    }
}

PolledBus::~PolledBus()
{
    close();
}

int PolledBus::fd() const
{
    const int fd = m_bus ? sd_bus_get_fd(m_bus) : -1;
    return fd < 0 ? -1 : fd;
}

short PolledBus::events() const
{
    const int events = m_bus ? sd_bus_get_events(m_bus) : 0;
    // A negative error cast to short would look like a mask with many events set, so it becomes 0.
    return static_cast<short>(events < 0 ? 0 : events);
}

std::optional<PolledBus::Clock::time_point> PolledBus::deadline() const
{
    return busDeadline(m_bus);
}

void PolledBus::process(std::string* problem)
{
    while (m_bus) {
        const int r = sd_bus_process(m_bus, nullptr);
        // A positive result means there may be more to do, so only 0 ends the loop normally.
        if (r == 0)
            return;
        if (r < 0) {
            // Closed once sd-bus has failed the calls on their way and said so.
            const bool lost = sd_bus_is_open(m_bus) <= 0;
            *problem = std::string(lost ? "system bus lost: " : "system bus: ") + std::strerror(-r);
            if (lost)
                close();
            return;
        }
    }
}

void PolledBus::close()
{
    // The member is null before the close, so the destructor may follow an earlier close().
    if (m_bus)
        sd_bus_close_unref(std::exchange(m_bus, nullptr));
}

} // namespace platform
