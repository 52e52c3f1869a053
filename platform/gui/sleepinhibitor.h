// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/uniquefd.h"

#include <QBasicTimer>
#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace platform {

// The machine's sleep as logind (org.freedesktop.login1 on the system bus) announces it. A delay
// inhibitor for "sleep" gives the program its moment before the machine suspends: prepareForSleep(true)
// says that the moment has come, and the machine sleeps once release() is called (or logind's own
// delay limit runs out). prepareForSleep(false) says that it is awake again; the inhibitor is then
// taken again. A wake-up that is never announced (logind restarted during the delay, a lost signal) is
// found all the same: until the wake-up, logind's PreparingForSleep is read every few seconds, and false
// counts as the wake-up. Without a system bus or logind nothing happens and nothing fails. GUI thread only.
class SleepInhibitor : public QObject
{
    Q_OBJECT

public:
    // why: the reason logind lists with the inhibitor.
    explicit SleepInhibitor(QString why, QObject* parent = nullptr);

    // Follows logind's announcements and takes the inhibitor, without waiting for logind.
    void start();
    // Lets the machine sleep; an inhibitor still on its way is dropped when it comes.
    void release();
    // The owner knows the machine is awake (its user acts): as after a wake-up, but without the signal.
    void awake();

Q_SIGNALS:
    void prepareForSleep(bool sleeping);

private Q_SLOTS:
    void onPrepareForSleep(bool sleeping);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void take();
    void readPreparing();
    void wakeUp();

    const QString m_why;
    QDBusConnection m_bus;
    UniqueFd m_inhibitor;
    bool m_wanted = false;
    QBasicTimer m_preparingPoll; // runs from the sleep's announcement to the wake-up
};

} // namespace platform
