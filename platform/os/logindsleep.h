// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/nameowner.h"
#include "platform/os/polledbus.h"
#include "platform/os/uniquefd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// The machine's sleep as logind (org.freedesktop.login1 on the system bus) announces it, for a
// single-threaded poll loop without Qt; the rules of the window's SleepInhibitor. A delay inhibitor for
// "sleep" gives the owner its moment before the machine suspends: onPrepareForSleep(true) says that the
// moment has come, and the machine sleeps once release() is called (or logind's own delay limit runs
// out). onPrepareForSleep(false) says that it is awake again; the inhibitor is taken again first. A
// wake-up that is never announced (logind restarted during the delay, a lost signal) is found all the
// same: until the wake-up, logind's PreparingForSleep is read every 3 s, and false counts as the wake-up.
// Without a system bus or logind nothing happens and nothing fails. Nothing here waits for the bus: every
// call is asynchronous. The callback runs only from process() and must not destroy the object. One
// thread only.
class LogindSleep
{
public:
    using Clock = std::chrono::steady_clock;

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), follows logind's announcements and
    // asks for the inhibitor. why: the reason logind lists with it.
    LogindSleep(std::string why, std::function<void(bool sleeping)> onPrepareForSleep);
    ~LogindSleep();
    LogindSleep(const LogindSleep&) = delete;
    LogindSleep& operator=(const LogindSleep&) = delete;

    // For the loop's poll: the descriptor (-1 without a bus), the events to wait for on it, and the time
    // by which process() is due even if the descriptor stays quiet (none: only when it is ready).
    int fd() const { return m_bus.fd(); }
    short events() const { return m_bus.events(); }
    std::optional<Clock::time_point> deadline() const;
    // Does whatever is due: reads and writes on the bus, replies, signals, the property reading.
    void process();

    // Lets the machine sleep; an inhibitor still on its way is dropped when it comes.
    void release();
    // The owner knows the machine is awake: as after a wake-up (the reading of PreparingForSleep stops,
    // the inhibitor is taken unless one is held or on its way), without the callback.
    void awake();

    // How many PrepareForSleep signals came from a connection that is not logind's, and were dropped.
    std::uint64_t impostorSignals() const { return m_logindOwner.impostors(); }
    // Whether an inhibitor is held now.
    bool holdsInhibitor() const { return static_cast<bool>(m_inhibitor); }
    // Why nothing happens, or what last went wrong with the bus or logind, in words for a log line;
    // empty until something does.
    const std::string& problem() const { return m_problem; }

private:
    using Slot = BusSlot;
    struct Handlers;
    friend struct Handlers;

    void take();
    void readPreparing();
    void wakeUp();
    void dropBus(std::string why);

    const std::string m_why;
    const std::function<void(bool)> m_onPrepareForSleep;
    std::string m_problem;
    PolledBus m_bus;
    NameOwner m_logindOwner;
    Slot m_prepareForSleep; // the signal's match
    Slot m_inhibitCall;     // an Inhibit on its way
    Slot m_preparingCall;   // a reading of PreparingForSleep on its way
    UniqueFd m_inhibitor;
    // The next reading of PreparingForSleep: from the sleep's announcement to the wake-up.
    std::optional<Clock::time_point> m_preparingPoll;
};

} // namespace platform
