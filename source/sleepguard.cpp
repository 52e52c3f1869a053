// SPDX-License-Identifier: MIT

#include "source/sleepguard.h"

#include "platform/gui/guithread.h"
#include "platform/gui/resources.h"
#include "source/resourceids.h"

SleepGuard::SleepGuard(std::function<bool()> workerWrites, std::function<void()> stopWithoutWorker)
    : m_workerWrites(std::move(workerWrites)), m_stopWithoutWorker(std::move(stopWithoutWorker)),
      m_inhibitor(platform::loadString(nullptr, IDS_SLEEP_REASON))
{
    connect(&m_inhibitor, &platform::SleepInhibitor::prepareForSleep, this,
            [this](bool sleeping) { onPrepareForSleep(sleeping); });
}

SleepGuard::~SleepGuard()
{
    // Posted jobs capture this object, so they must not outlive it.
    platform::cancelGuiThreadJobs(this);
}

void SleepGuard::start()
{
    m_inhibitor.start();
}

void SleepGuard::userActed()
{
    if (m_latch.wake())
        m_inhibitor.awake();
}

void SleepGuard::written(bool asleepForThisWrite)
{
    // Runs on the worker's thread; the inhibitor is released from the GUI thread.
    if (m_latch.stopWritten(asleepForThisWrite))
        platform::postToGuiThread(this, [this] { letSleep(); });
}

void SleepGuard::workerEnding()
{
    if (m_latch.takeStop())
        platform::postToGuiThread(this, [this] {
            // The stop goes out before the inhibitor is released, or the machine could sleep
            // first.
            m_stopWithoutWorker();
            letSleep();
        });
}

void SleepGuard::onPrepareForSleep(bool sleeping)
{
    if (!sleeping) {
        // Awake, and the inhibitor taken again: the next cycle sends what the window says.
        m_latch.wake();
        return;
    }
    // Announced before the worker is asked about, so the stop is already owed when takeStop looks
    // for it.
    m_latch.announce();
    // While a worker will still write, takeStop is not called and the stop is left to that worker.
    if (!m_workerWrites() && m_latch.takeStop()) {
        m_stopWithoutWorker();
        letSleep();
    }
}

void SleepGuard::letSleep()
{
    // Not after a wake-up that came first.
    if (m_latch.asleep())
        m_inhibitor.release();
}
