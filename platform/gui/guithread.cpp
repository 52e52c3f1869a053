// SPDX-License-Identifier: MIT

#include "platform/gui/guithread.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/os/wakeup.h"

#include <deque>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Jobs from any thread queue here under one mutex, and a wake-up descriptor watched by the GUI
// thread's event loop gets them run there in posting order. Posting appends a job and then
// signals; the notifier's slot empties the queue. The watch judges the GUI thread by the age of
// the oldest job still queued.
struct Job
{
    const void* owner;
    std::function<void()> run;
    Clock::time_point posted;
};

std::mutex g_mutex;
std::deque<Job> g_jobs;
const WakeUp* g_wakeUp = nullptr; // made once, on the GUI thread, before any job can be posted

void runJobs()
{
    // Drained before the queue is read: a job posted after the last look signals again and brings
    // another turn, whereas draining last could swallow that signal and strand the job.
    g_wakeUp->drain();
    for (;;) {
        Job job;
        {
            std::lock_guard lock(g_mutex);
            if (g_jobs.empty())
                return;
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        job.run(); // unlocked: a job may post more
    }
}

// Runs in QCoreApplication's constructor, on the GUI thread.
void startQueue()
{
    static const WakeUp wakeUp;
    std::lock_guard lock(g_mutex);
    g_wakeUp = &wakeUp;
    auto* notifier = new QSocketNotifier(wakeUp.fd(), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { runJobs(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startQueue)

void postToGuiThread(const void* owner, std::function<void()> job)
{
    const WakeUp* wakeUp;
    {
        std::lock_guard lock(g_mutex);
        if (!g_wakeUp)
            return;
        g_jobs.push_back({owner, std::move(job), Clock::now()});
        wakeUp = g_wakeUp;
    }
    wakeUp->signal();
}

void cancelGuiThreadJobs(const void* owner)
{
    std::lock_guard lock(g_mutex);
    // A job that runJobs has already taken out is beyond reach here and still runs; this call does
    // not wait for it.
    std::erase_if(g_jobs, [owner](const Job& job) { return job.owner == owner; });
}

GuiThreadWatch::GuiThreadWatch(const void* owner, Clock::duration limit, Clock::duration beat)
    : m_owner(owner), m_limit(limit), m_beat(beat)
{
}

bool GuiThreadWatch::responsive()
{
    const Clock::time_point now = Clock::now();
    const WakeUp* wakeUp = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (!g_wakeUp)
            return true;
        // A running job has left the queue, so a hang inside it shows only through a later job.
        // With a limit of 10 s, one posted at 5 s makes this false after 15 s.
        if (!g_jobs.empty())
            return now - g_jobs.front().posted <= m_limit;
        if (now < m_nextBeat)
            return true;
        m_nextBeat = now + m_beat;
        g_jobs.push_back({m_owner, [] {}, now});
        wakeUp = g_wakeUp;
    }
    wakeUp->signal();
    return true;
}

} // namespace platform
