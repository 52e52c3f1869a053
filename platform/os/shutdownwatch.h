// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/nameowner.h"
#include "platform/os/polledbus.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The start of the system's shutdown, for a single-threaded poll loop without Qt: logind's
// PrepareForShutdown(true), or a job of systemd's for one of the targets that end the system (shutdown,
// reboot, poweroff, halt, kexec), whichever comes first; onShutdown runs once, from process(). Without a
// system bus, logind or systemd nothing happens and nothing fails. Nothing here waits for the bus.
class ShutdownWatch
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ShutdownWatch(std::function<void(const std::string& how)> onShutdown);
    ~ShutdownWatch();
    ShutdownWatch(const ShutdownWatch&) = delete;
    ShutdownWatch& operator=(const ShutdownWatch&) = delete;

    // For the loop's poll, as PolledBus's.
    int fd() const { return m_bus.fd(); }
    short events() const { return m_bus.events(); }
    std::optional<Clock::time_point> deadline() const { return m_bus.deadline(); }
    void process();

    const std::string& problem() const { return m_problem; }
    // How many of the signals came from a connection that is not logind's or systemd's, and were dropped.
    std::uint64_t impostorSignals() const { return m_logindOwner.impostors() + m_managerOwner.impostors(); }

private:
    using Slot = BusSlot;
    struct Handlers;
    friend struct Handlers;

    int subscribe();
    void begun(const std::string& how);
    void dropBus(std::string why);

    const std::function<void(const std::string&)> m_onShutdown;
    std::string m_problem;
    bool m_begun = false;
    PolledBus m_bus;
    NameOwner m_logindOwner;
    NameOwner m_managerOwner;
    Slot m_prepareForShutdown;
    Slot m_jobNew;
    Slot m_subscribe;
};

} // namespace platform
