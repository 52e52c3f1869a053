// SPDX-License-Identifier: MIT

#include "platform/gui/sleepinhibitor.h"
#include "platform/gui/systembus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QTimerEvent>

#include <fcntl.h>

namespace platform {

namespace {

const QString Login1Service = QStringLiteral("org.freedesktop.login1");
const QString Login1Path = QStringLiteral("/org/freedesktop/login1");
const QString Login1Manager = QStringLiteral("org.freedesktop.login1.Manager");
// logind's own delay limit is 5 s by default: a missed wake-up is found about as soon.
constexpr int PreparingPollMs = 3000;

} // namespace

SleepInhibitor::SleepInhibitor(QString why, QObject* parent)
    : QObject(parent), m_why(std::move(why)),
      m_bus(systemBusAnswers() ? QDBusConnection::systemBus() : QDBusConnection(QString()))
{
}

void SleepInhibitor::start()
{
    if (!m_bus.isConnected())
        return;
    m_bus.connect(Login1Service, Login1Path, Login1Manager, QStringLiteral("PrepareForSleep"), this,
                  SLOT(onPrepareForSleep(bool)));
    take();
}

void SleepInhibitor::take()
{
    m_wanted = true;
    QDBusMessage inhibit =
        QDBusMessage::createMethodCall(Login1Service, Login1Path, Login1Manager, QStringLiteral("Inhibit"));
    inhibit << QStringLiteral("sleep") << QStringLiteral("Tolvane") << m_why << QStringLiteral("delay");
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(inhibit), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
        // Without logind, or refused by it: the machine sleeps as it would without the program.
        if (reply.isError() || !m_wanted)
            return;
        // A copy of our own: the reply's copy closes whenever the reply goes.
        m_inhibitor.reset(::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    });
}

void SleepInhibitor::release()
{
    m_wanted = false;
    m_inhibitor.reset();
}

void SleepInhibitor::awake()
{
    if (m_preparingPoll.isActive())
        wakeUp();
}

void SleepInhibitor::onPrepareForSleep(bool sleeping)
{
    if (sleeping)
        m_preparingPoll.start(PreparingPollMs, this);
    else
        wakeUp();
    emit prepareForSleep(sleeping);
}

void SleepInhibitor::wakeUp()
{
    m_preparingPoll.stop();
    take();
}

void SleepInhibitor::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_preparingPoll.timerId())
        readPreparing();
    else
        QObject::timerEvent(event);
}

void SleepInhibitor::readPreparing()
{
    QDBusMessage get = QDBusMessage::createMethodCall(
        Login1Service, Login1Path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << Login1Manager << QStringLiteral("PreparingForSleep");
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(get, PreparingPollMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // No answer says nothing: the next reading may.
        if (reply.isError() || !m_preparingPoll.isActive() || reply.value().variant().toBool())
            return;
        wakeUp();
        emit prepareForSleep(false);
    });
}

} // namespace platform
