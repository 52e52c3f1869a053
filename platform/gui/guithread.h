// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Hands work to the GUI thread from any thread without waiting for it: the job runs there at the
// next turn of its event loop, in the order posted. The hand-off is a queue under a std::mutex and an
// eventfd that the GUI thread watches, so ThreadSanitizer sees the ordering (Qt's own posted events go
// through locks it cannot see). Needs a QCoreApplication; jobs posted without one are dropped.
void postToGuiThread(const void* owner, std::function<void()> job);

// Drops the jobs of owner that have not run yet; for an owner being destroyed.
void cancelGuiThreadJobs(const void* owner);

// Another thread's watch on the GUI thread: whether it takes the jobs handed to it. A job it has left
// waiting for longer than the limit means it has stopped (a desktop that hangs, a display that does not
// answer); one merely busy for less goes unremarked. While nothing else is handed over, the watch hands
// over an empty job every beat, so that a GUI thread that stops is seen all the same. One thread per watch.
class GuiThreadWatch
{
public:
    using Clock = std::chrono::steady_clock;

    // owner: whose empty jobs these are, for cancelGuiThreadJobs.
    GuiThreadWatch(const void* owner, Clock::duration limit, Clock::duration beat);

    // False while a job has waited for the GUI thread for longer than the limit.
    bool responsive();

private:
    const void* const m_owner;
    const Clock::duration m_limit;
    const Clock::duration m_beat;
    Clock::time_point m_nextBeat{};
};

} // namespace platform
