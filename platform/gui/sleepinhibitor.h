// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QSocketNotifier;

namespace platform {

class LogindSleep;

// The machine's sleep as logind announces it (platform::LogindSleep, whose rules these are), on the GUI
// thread's event loop: prepareForSleep(true) says that the moment before the sleep has come, and the
// machine sleeps once release() is called (or logind's own delay limit runs out); prepareForSleep(false)
// says that it is awake again, announced or found. Without a system bus that answers, or without logind,
// nothing happens and nothing fails, and nothing here ever waits for the bus. GUI thread only.
class SleepInhibitor : public QObject
{
    Q_OBJECT

public:
    // why: the reason logind lists with the inhibitor.
    explicit SleepInhibitor(QString why, QObject* parent = nullptr);
    ~SleepInhibitor() override;

    // Follows logind's announcements and takes the inhibitor, without waiting for logind.
    void start();
    // Lets the machine sleep; an inhibitor still on its way is dropped when it comes.
    void release();
    // The owner knows the machine is awake (its user acts): as after a wake-up, but without the signal.
    void awake();

Q_SIGNALS:
    void prepareForSleep(bool sleeping);

private:
    void process();
    // Watches what the bus waits for now: its descriptor's events and its next deadline.
    void follow();

    const QString m_why;
    std::unique_ptr<LogindSleep> m_logind;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    QTimer m_due;
    bool m_impostorSaid = false;
};

} // namespace platform
