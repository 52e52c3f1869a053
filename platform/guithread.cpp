/*
 * Runs jobs posted from any thread on the GUI thread, in the order they were queued. A locked
 * queue holds them with their owners, and an eventfd watched by a socket notifier wakes the event
 * loop to empty it. The descriptor is made while the QCoreApplication is constructed; a job posted
 * earlier is dropped. Cancelling removes an owner's waiting jobs, but not one already taken out to
 * run.
 */
#include "guithread.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace {

struct Job
{
    const void* owner;
    std::function<void()> run;
};

std::mutex g_mutex;
std::deque<Job> g_jobs;
int g_wakeFd = -1; // set once, on the GUI thread, before any job can be posted

void runJobs()
{
    // Resets the counter before the queue is emptied: a job posted from here on sets it again and
    // wakes the loop once more, so none is left behind.
    std::uint64_t count;
    (void)!read(g_wakeFd, &count, sizeof count);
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
    std::lock_guard lock(g_mutex);
    if (g_wakeFd < 0)
        g_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The notifier goes with the application object, while the descriptor stays for a later one.
    auto* notifier = new QSocketNotifier(g_wakeFd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { runJobs(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startQueue)

void postToGuiThread(const void* owner, std::function<void()> job)
{
    int wakeFd;
    {
        std::lock_guard lock(g_mutex);
        if (g_wakeFd < 0)
            return;
        g_jobs.push_back({owner, std::move(job)});
        wakeFd = g_wakeFd;
    }
    const std::uint64_t one = 1;
    (void)!write(wakeFd, &one, sizeof one);
}

void cancelGuiThreadJobs(const void* owner)
{
    std::lock_guard lock(g_mutex);
    std::erase_if(g_jobs, [owner](const Job& job) { return job.owner == owner; });
}

} // namespace platform
