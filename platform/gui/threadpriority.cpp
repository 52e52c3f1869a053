// SPDX-License-Identifier: MIT

#include "platform/gui/threadpriority.h"
#include "platform/gui/systembus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

const QString RealtimeKitService = QStringLiteral("org.freedesktop.RealtimeKit1");
const QString RealtimeKitPath = QStringLiteral("/org/freedesktop/RealtimeKit1");
constexpr int RealtimeKitTimeoutMs = 500;
// A modest real-time priority is enough to be woken ahead of ordinary work.
constexpr int WantedRealtimePriority = 10;
constexpr int WantedNice = -10;

// Holds the calling thread for at most 500 ms a call. A failure or a timeout comes back as an
// error message, so callers check the reply's type before its arguments.
QDBusMessage callRealtimeKit(const QString& interface, const QString& method, const QVariantList& arguments)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(RealtimeKitService, RealtimeKitPath, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::systemBus().call(call, QDBus::Block, RealtimeKitTimeoutMs);
}

// An invalid QVariant stands for every failure. Get wraps the value in a D-Bus variant, hence the
// unwrapping at the end.
QVariant realtimeKitProperty(const QString& name)
{
    const QDBusMessage reply = callRealtimeKit(QStringLiteral("org.freedesktop.DBus.Properties"),
                                               QStringLiteral("Get"), {RealtimeKitService, name});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().first().value<QDBusVariant>().variant();
}

// Real-time from RealtimeKit; false, with the reason in problem, when it is not to be had.
bool askRealtimeKit(QString* got, QString* problem)
{
    // Has to come before the first use of systemBus(), which connects and would be held by a bus
    // that does not answer.
    if (!systemBusAnswers()) {
        *problem = QStringLiteral("no system bus answers");
        return false;
    }
    if (!QDBusConnection::systemBus().isConnected()) {
        *problem = QStringLiteral("system bus unreachable");
        return false;
    }
    const QVariant maxPriority = realtimeKitProperty(QStringLiteral("MaxRealtimePriority"));
    const QVariant maxRealtimeUsec = realtimeKitProperty(QStringLiteral("RTTimeUSecMax"));
    if (!maxPriority.isValid() || !maxRealtimeUsec.isValid() || maxPriority.toInt() < 1) {
        *problem = QStringLiteral("RealtimeKit not available");
        return false;
    }
    // RealtimeKit grants only to a process whose real-time CPU time is limited within its own bound.
    const auto limit = static_cast<rlim_t>(maxRealtimeUsec.toLongLong());
    rlimit rtTime{};
    // The soft limit cannot exceed the hard one, so checking the hard one is enough. With a bound
    // of 200000 microseconds, an unlimited process gets 200000 for both, while a hard limit of
    // 100000 stays as it is. The limit is the whole process's, and an unprivileged process cannot
    // raise a hard limit again.
    if (getrlimit(RLIMIT_RTTIME, &rtTime) != 0 || rtTime.rlim_max > limit) {
        rtTime = {limit, limit};
        if (setrlimit(RLIMIT_RTTIME, &rtTime) != 0) {
            *problem = QStringLiteral("RLIMIT_RTTIME: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    // A maximum of 20 gives 10, a maximum of 5 gives 5; the check above has ruled out anything
    // below 1.
    const int priority = std::min(maxPriority.toInt(), WantedRealtimePriority);
    // The casts fix the D-Bus types of the arguments, a 64-bit and a 32-bit unsigned number; a
    // plain int would be sent as a signed one and not match the method. The thread is named by its
    // kernel id.
    const QDBusMessage reply = callRealtimeKit(
        RealtimeKitService, QStringLiteral("MakeThreadRealtime"),
        {QVariant::fromValue(static_cast<qulonglong>(gettid())), static_cast<uint>(priority)});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *problem = QStringLiteral("RealtimeKit: %1").arg(reply.errorMessage());
        return false;
    }
    *got = QStringLiteral("real-time priority %1 (RealtimeKit)").arg(priority);
    return true;
}

// A better nice value for this thread alone, as far as RLIMIT_NICE or a capability allows.
bool betterNice(QString* got)
{
    rlimit niceLimit{};
    // RLIMIT_NICE counts the other way round, as 20 minus the nice value: 30 allows down to -10, 0
    // gives 20, and 40 or more gives -20. The cap at 40 also keeps the cast to int in range.
    const int floor = getrlimit(RLIMIT_NICE, &niceLimit) == 0 && niceLimit.rlim_cur != RLIM_INFINITY
                          ? 20 - static_cast<int>(std::min<rlim_t>(niceLimit.rlim_cur, 40))
                          : -20;
    // First what the limit allows, then the wanted value, which a capability may permit
    // regardless. A limit of 25 gives -5, and -10 is tried only if that fails; a limit of 0 gives
    // 20, which is skipped, leaving -10.
    for (const int nice : {std::max(WantedNice, floor), WantedNice}) {
        // Only a negative value betters the ordinary 0. On Linux a thread id given as PRIO_PROCESS
        // changes that thread alone.
        if (nice < 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) == 0) {
            *got = QStringLiteral("nice %1").arg(nice);
            return true;
        }
    }
    return false;
}

} // namespace

QString raiseCurrentThreadPriority()
{
    QString got;
    QString problem;
    // The nice value is tried only after RealtimeKit failed, and each failure there sets problem,
    // so the text below has a reason to show.
    if (askRealtimeKit(&got, &problem) || betterNice(&got))
        return got;
    return QStringLiteral("normal priority (%1; no better nice value allowed)").arg(problem);
}

} // namespace platform
