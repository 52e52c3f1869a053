// SPDX-License-Identifier: MIT

#pragma once

#include "feed/feedconfig.h"

#include <memory>
#include <optional>
#include <string>

namespace feed {

// Runs the health checks in rounds off the feeding thread and decides whether the board is still fed. Each
// check runs on a thread of its own with its bound: one that does not finish in time counts as failed, and
// is not started again while it hangs, so hung checks never pile up. A failure counts once it has lasted
// retry-timeout; then the repair binary runs once, and if the check still fails the action follows
// (reboot, stop or log), within the reset budget. The feeding thread only reads what was decided, so nothing
// here ever delays a command report.
class HealthMonitor
{
public:
    // stateDirectory: where the reset budget is kept (empty: for this run only).
    HealthMonitor(const FeedConfig& config, const std::string& stateDirectory);
    // Ends the rounds; a check or repair still running is left to the end of the process.
    ~HealthMonitor();
    HealthMonitor(const HealthMonitor&) = delete;
    HealthMonitor& operator=(const HealthMonitor&) = delete;

    // The first round starts at once.
    void start();
    // False once the checks have given the machine up: the feeder writes nothing more, and the board resets
    // the machine when its timeout runs out.
    bool mayFeed() const;
    // The system shuts down: from now on a failure changes nothing.
    void shutdownBegun();

    // The checks' part of the status line ("checks: 3 ok", "failing: pidfile /run/x.pid for 75 s"), when it
    // changed since the last call that returned one; none when it did not, or when the monitor is busy with
    // it at this moment (the next call gets it). Never waits.
    std::optional<std::string> changedSummary();

private:
    struct Core;
    std::shared_ptr<Core> m_core;
};

} // namespace feed
