// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/blockedsignals.h"
#include "platform/os/servicenotifier.h"
#include "source/boardlink.h"
#include "source/feedingrules.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class LogindSleep;
class ShutdownWatch;
} // namespace platform

namespace feed {

class HealthMonitor;

// Feeds one board from one thread, as the window's worker does while started, without a window: the
// cycle's transfers on absolute deadlines, and in the waits between them the termination signals, logind's
// sleep and the start of a shutdown. It feeds while the health checks let it and, once the system shuts
// down, for at most the shutdown's bound; after that it writes nothing more, so that the board resets the
// machine. Everything it says goes to stderr as one line, prefixed with the program's name.
class Feeder
{
public:
    using Clock = std::chrono::steady_clock;

    struct Options
    {
        std::uint8_t outputs = 0;
        HealthMonitor* health = nullptr; // none: fed whatever the machine's health
        std::string healthOff;           // why there are no health checks, for the status line
        std::chrono::seconds shutdownTimeout{600};
    };

    // signals: the termination signals, blocked before any thread started.
    Feeder(const platform::BlockedSignals& signals, Options options);

    // Waits for a board, opens it and feeds it until a termination signal (a stop command, then 0; no stop
    // once it has given the machine up) or a failed transfer (1).
    int run();
    // Prints the status of the board present, sending it nothing: 0, or 1 when there is none to read.
    int printStatus();

private:
    // False when a termination signal came first.
    bool waitForBoard();
    // The failure's line when a pipe cannot be opened, or the first status read fails.
    std::optional<std::string> openBoard();
    BoardLink::CommandFields fieldsFromStatus() const;
    // Serves the signals, logind and the shutdown watch until the deadline, or until a termination signal
    // comes.
    void serveUntil(Clock::time_point deadline);
    // Whether run commands still go out; says once when they stop.
    bool feeding();
    // Once for each new problem with logind: a refused inhibitor means a sleep that resets the machine.
    void sayLogindProblem();
    void updateStatus(bool force);
    // Serves them until the deadline, whatever comes.
    void waitUntil(Clock::time_point deadline);
    // A state (READY=1, STATUS=) waits for the next message that goes through; a keep-alive that finds the
    // manager's queue full is dropped, as the manager did not miss the feeder yet.
    void tellServiceManager(const std::string& state, bool keepAlive);
    int fail(const std::string& text);

    const platform::BlockedSignals& m_signals;
    const Options m_options;
    BoardLink m_link;
    SleepLatch m_sleep;
    platform::LogindSleep* m_logind = nullptr;
    platform::ShutdownWatch* m_shutdown = nullptr;
    std::optional<Clock::time_point> m_shutdownSince;
    bool m_gaveUp = false;     // it writes nothing more
    std::string m_boardStatus; // the status line's part about the board
    std::string m_healthStatus;
    std::string m_logindProblem;
    bool m_impostorSaid = false; // said that a forged signal came
    platform::ServiceNotifier m_notifier;
    std::string m_untold;       // states the service manager has not taken yet
    bool m_notifyStuck = false; // said that it takes none
    std::string m_instance;     // the board's name in the registry
    bool m_stopping = false;    // a termination signal came
};

} // namespace feed
