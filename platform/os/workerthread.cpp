// SPDX-License-Identifier: MIT

#include "platform/os/workerthread.h"

#include "platform/os/deadline.h"
#include "platform/os/uniquefd.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/timerfd.h>

namespace platform {

namespace {

thread_local const WakeUp* t_cancel = nullptr;

using Clock = std::chrono::steady_clock;

// Polls fd (may be -1) together with the calling worker's cancel signal, until fd is ready or the
// deadline passes (none: wait for ever). Returns fd's revents, 0 when the deadline passed.
short pollWithCancel(int fd, short events, std::optional<Clock::time_point> deadline)
{
    pollfd fds[2] = {{fd, events, 0}, {t_cancel ? t_cancel->fd() : -1, POLLIN, 0}};
    for (;;) {
        const timespec timeout = deadline ? timeLeftUntil(*deadline) : timespec{};
        int rc = ppoll(fds, 2, deadline ? &timeout : nullptr, nullptr);
        if (fds[1].revents != 0)
            throw ThreadTerminated{};
        if (rc >= 0)
            return fds[0].revents;
        if (errno != EINTR)
            return POLLERR;
    }
}

} // namespace

WorkerThread::WorkerThread(Procedure procedure) : m_procedure(std::move(procedure))
{
}

WorkerThread::~WorkerThread()
{
    if (m_thread.joinable()) {
        terminate(2);
        m_thread.join();
    }
}

void WorkerThread::resume()
{
    std::lock_guard lock(m_mutex);
    if (m_resumed || m_exitCode)
        return;
    m_resumed = true;
    m_thread = std::thread(&WorkerThread::run, this);
}

bool WorkerThread::wait(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_mutex);
    return m_ended.wait_for(lock, limit, [this] { return m_exitCode.has_value(); });
}

void WorkerThread::terminate(unsigned exitCode)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_exitCode)
            return;
        m_terminateCode = exitCode;
        if (!m_resumed)
            m_exitCode = exitCode;
    }
    m_cancel.signal();
    m_ended.notify_all();
}

std::optional<unsigned> WorkerThread::exitCode() const
{
    std::lock_guard lock(m_mutex);
    return m_exitCode;
}

void WorkerThread::run()
{
    t_cancel = &m_cancel;
    unsigned code;
    try {
        code = m_procedure();
        // A procedure that returns after it was terminated ended by force all the same.
        if (m_cancel.signalled()) {
            std::lock_guard lock(m_mutex);
            code = m_terminateCode;
        }
    } catch (const ThreadTerminated&) {
        std::lock_guard lock(m_mutex);
        code = m_terminateCode;
    }
    t_cancel = nullptr;
    finish(code);
}

void WorkerThread::finish(unsigned exitCode)
{
    {
        std::lock_guard lock(m_mutex);
        m_exitCode = exitCode;
    }
    m_ended.notify_all();
}

short waitReady(int fd, short events, std::optional<Clock::time_point> deadline)
{
    return pollWithCancel(fd, events, deadline);
}

void sleepUntil(Clock::time_point deadline)
{
    // An absolute deadline on the monotonic clock, as clock_nanosleep(TIMER_ABSTIME) sleeps to, held in
    // a timerfd so that the wait also watches the worker's cancel signal. The steady clock is
    // CLOCK_MONOTONIC.
    thread_local const UniqueFd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (sinceEpoch.count() <= 0)
        return;
    itimerspec expiry{};
    expiry.it_value = {static_cast<time_t>(sinceEpoch.count() / 1000000000),
                       static_cast<long>(sinceEpoch.count() % 1000000000)};
    if (!timer || timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &expiry, nullptr) != 0) {
        while (Clock::now() < deadline)
            pollWithCancel(-1, 0, deadline);
        return;
    }
    // A deadline already past fires at once.
    short ready;
    do
        ready = pollWithCancel(timer.get(), POLLIN, std::nullopt);
    while (!(ready & (POLLIN | POLLERR | POLLNVAL)));
    std::uint64_t expirations;
    [[maybe_unused]] const ssize_t got = read(timer.get(), &expirations, sizeof expirations);
}

} // namespace platform
