// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/sleepinhibitor.h"
#include "source/feedingrules.h"

#include <QObject>

#include <functional>

// The window's part in the machine's sleep: logind's delay inhibitor, and the latch the worker reads to send
// stop commands from the announcement to the wake-up. The machine may sleep once the first stop command has
// gone out: the worker's, or the window's own when no worker will write one.
class SleepGuard : public QObject
{
public:
    // workerWrites: whether a worker runs that will write another cycle. stopWithoutWorker: sends the stop
    // command from the window's thread, when the board may be armed.
    SleepGuard(std::function<bool()> workerWrites, std::function<void()> stopWithoutWorker);
    ~SleepGuard() override;

    // Follows logind and takes the inhibitor.
    void start();
    // The user started or stopped the watchdog: the machine is awake, whatever logind says.
    void userActed();

    // The worker's side, from its thread: whether this cycle's word is the sleep's stop, and after the
    // cycle's write, with that answer (the machine may sleep once it has gone out).
    bool asleep() const { return m_latch.asleep(); }
    void written(bool asleepForThisWrite);
    // The worker ends: a stop it still owed the sleep goes from the window's thread.
    void workerEnding();

private:
    void onPrepareForSleep(bool sleeping);
    void letSleep();

    const std::function<bool()> m_workerWrites;
    const std::function<void()> m_stopWithoutWorker;
    platform::SleepInhibitor m_inhibitor;
    SleepLatch m_latch;
};
