// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace feed {

// How many times the health checks ended a boot lately, kept in a folder across boots (the unit's
// StateDirectory), so that a check that fails at every boot does not reset the machine for ever. Times are
// CLOCK_REALTIME seconds, which go on across boots. Without a folder it counts for this run only.
class ResetBudget
{
public:
    ResetBudget(std::string directory, int maxResets, std::chrono::seconds window);

    // The time until which no more health resets are allowed (maxResets of them in the window), or none.
    std::optional<std::time_t> spentUntil(std::time_t now) const;
    // Counts one health reset that check is about to cause, and notes it for the next boot. False, with the
    // reason, when the folder cannot keep it (it is counted for this run all the same).
    bool record(std::time_t now, const std::string& check, std::string* problem);
    // The note the last health reset left, taken once, for the feeder's next start (at the next boot, as the
    // reset ends this one): "check at time", or none.
    std::optional<std::string> takeEarlierBootsEnd();

private:
    std::string m_directory;
    int m_maxResets;
    std::chrono::seconds m_window;
    std::vector<std::time_t> m_resets; // oldest first
};

} // namespace feed
