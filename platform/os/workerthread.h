// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/wakeup.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// A worker thread that is created suspended, resumed once, waited for with a time limit and, when it
// does not end in time, ended by force. The forced end is cooperative: every blocking point of the
// platform layer (pipe transfers, sleepUntil, waitReady) also waits on the thread's cancel signal and,
// once it is raised, unwinds the thread, which then ends with the exit code given to terminate().
class WorkerThread
{
public:
    using Procedure = std::function<unsigned()>;

    explicit WorkerThread(Procedure procedure);
    // Terminates a thread that is still running and joins it.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void resume();
    // True when the thread has ended within the limit (or has never been resumed and was terminated).
    bool wait(std::chrono::milliseconds limit);
    void terminate(unsigned exitCode);
    std::optional<unsigned> exitCode() const;

private:
    void run();
    void finish(unsigned exitCode);

    Procedure m_procedure;
    WakeUp m_cancel; // raised once, never drained: it wakes every blocking point of the thread
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    std::optional<unsigned> m_exitCode;
    unsigned m_terminateCode = 0;
    bool m_resumed = false;
    std::thread m_thread;
};

// Unwinds a terminated worker from its blocking point; only WorkerThread catches it.
struct ThreadTerminated
{
};

// Waits until fd has one of events (poll flags) or an error, or the deadline passes. On a worker that gets
// terminated meanwhile, unwinds it instead. Returns poll's revents for fd; 0 once the deadline passed.
short waitReady(int fd, short events,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Sleeps until the deadline; a terminated worker unwinds at once.
void sleepUntil(std::chrono::steady_clock::time_point deadline);

} // namespace platform
