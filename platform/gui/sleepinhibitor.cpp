// SPDX-License-Identifier: MIT

#include "platform/gui/sleepinhibitor.h"
#include "platform/gui/systembus.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>

namespace platform {

namespace {

const QString Login1Service = QStringLiteral("org.freedesktop.login1");
const QString Login1Path = QStringLiteral("/org/freedesktop/login1");
const QString Login1Manager = QStringLiteral("org.freedesktop.login1.Manager");

} // namespace

SleepInhibitor::SleepInhibitor(QString why, QObject* parent)
    : QObject(parent), m_why(std::move(why)),
      m_bus(systemBusExpected() ? QDBusConnection::systemBus() : QDBusConnection(QString()))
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

void SleepInhibitor::onPrepareForSleep(bool sleeping)
{
    if (!sleeping)
        take();
    emit prepareForSleep(sleeping);
}

} // namespace platform
