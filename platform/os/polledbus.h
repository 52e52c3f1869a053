// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/boundedbus.h"

#include <chrono>
#include <optional>
#include <string>

namespace platform {

// A system-bus connection served by a single-threaded poll loop without Qt: what to poll it for, when it
// must be served even if it stays quiet (a call's bound), and the serving. Nothing waits for the bus.
class PolledBus
{
public:
    using Clock = std::chrono::steady_clock;

    // Only starts connecting to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set): authentication and Hello
    // happen in process(), and what is sent before waits in sd-bus's queue. Without a bus, get() is null and
    // problem says why.
    explicit PolledBus(std::string* problem);
    ~PolledBus();
    PolledBus(const PolledBus&) = delete;
    PolledBus& operator=(const PolledBus&) = delete;

    sd_bus* get() const { return m_bus; }
    // The descriptor (-1 without a bus), the events to wait for on it, and when process() is due anyway.
    int fd() const;
    short events() const;
    std::optional<Clock::time_point> deadline() const;
    // Does whatever is due: reads, writes, replies, signals. On an error its words go to problem; a
    // connection that is lost is closed.
    void process(std::string* problem);
    // Without a flush: it has no bound, and nothing queued matters once the owner goes.
    void close();

private:
    sd_bus* m_bus = nullptr;
};

} // namespace platform
