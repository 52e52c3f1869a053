// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/wakeup.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QHash>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

// What a bus said to a client's first words, the authentication that comes before its Hello.
enum class BusAnswer
{
    Answered,    // it took part in the authentication
    Silent,      // connected, but nothing came back in time: a stopped or hung bus
    Unreachable, // nothing to connect to, or the connection ended unanswered
    Unknown,     // no unix socket to ask (tcp and the like): only a real client can tell
};

// Greets the bus at address (a D-Bus address list) as libdbus would, on the first of its unix sockets that
// takes the connection, and waits for the first answer until deadline (without one, until it comes).
// A signalled stop ends the wait as Silent.
BusAnswer probeBus(const QByteArray& address, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const WakeUp* stop = nullptr);

// The session bus as the process found it: DBUS_SESSION_BUS_ADDRESS, else libdbus's own default, the socket
// $XDG_RUNTIME_DIR/bus; empty when there is neither.
QByteArray sessionBusAddress();

// Before the QApplication exists: asks the session bus, waiting about a second, whether it answers. Qt's own
// users of the default session bus (the accessibility bridge, the platform theme's look for a tray) would
// each hold the GUI thread until it does, and the watchdog unfed with it: when it does not answer, this
// process's DBUS_SESSION_BUS_ADDRESS names a socket that fails at once, and stderr says so. Our own
// connections keep the real address and are opened once the bus answers.
void checkSessionBus();

// Whether the session bus answered checkSessionBus(); true when it was not asked.
bool sessionBusAnswered();

// Opens connections to a bus on a thread of its own, each once the bus answers a greeting, and hands them
// to the GUI thread: the GUI thread never waits for the bus (but for waitOpened's bound), and Qt's D-Bus
// thread, which carries out the Hello of every connection, is not held in the Hello of a silent bus.
class BusOpener
{
public:
    using Opened = std::function<void(const QDBusConnection&)>;

    explicit BusOpener(QByteArray address);
    // Stops; connections not handed over yet are closed.
    ~BusOpener();
    BusOpener(const BusOpener&) = delete;
    BusOpener& operator=(const BusOpener&) = delete;

    // The opener of the session bus (sessionBusAddress()); it stops as the application ends.
    static BusOpener& session();

    // Opens a connection named name, asking the bus again each second while it cannot be reached; opened then
    // runs on the GUI thread with it. GUI thread only, as are those below.
    void open(const QString& name, Opened opened);
    // Waits until deadline for name's connection; true when it came, and its opened has run.
    bool waitOpened(const QString& name, std::chrono::steady_clock::time_point deadline);
    // Forgets name's request; its connection, should it still come, is closed.
    void cancel(const QString& name);
    // Ends the thread: waits for a Hello under way, no longer.
    void stop();

private:
    void run();
    // The connection once the bus answers; none when stopped first.
    std::optional<QDBusConnection> openOnceAnswering(const QString& name);
    // Hands name's connection to its opened; false when it was handed over before.
    bool deliver(const QString& name);

    const QByteArray m_address;
    const WakeUp m_stopWake;
    std::thread m_thread;

    std::mutex m_mutex; // guards m_stopping, m_waiting and m_done
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::deque<QString> m_waiting;          // names to open, in order
    QHash<QString, QDBusConnection> m_done; // opened, not yet handed over
    QHash<QString, Opened> m_requests;      // GUI thread only: every name asked for and not handed over
};

} // namespace platform
