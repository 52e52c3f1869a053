// SPDX-License-Identifier: MIT

#include "platform/gui/sessionbus.h"
#include "platform/gui/guithread.h"
#include "platform/gui/messagebox.h"
#include "platform/os/deadline.h"
#include "platform/os/uniquefd.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a bus under load, short enough that the feed starts on time without one.
constexpr std::chrono::seconds CheckBound{1};
// The pause between two tries in openOnceAnswering(), spent in a poll on the stop descriptor, so
// that stop() cuts it short.
constexpr int RetryIntervalMs = 1000;

bool g_answered = true; // written before any thread starts

struct SocketAddress
{
    // Zeroed from the start: unixSocket() copies only the name, and the zero before an abstract
    // name or after a path is already there.
    sockaddr_un address{};
    socklen_t length = 0;
};

// The socket a unix address entry's keys name: path or abstract (the others are for servers).
std::optional<SocketAddress> unixSocket(const QByteArray& keys)
{
    for (const QByteArray& pair : keys.split(',')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = pair.left(equals);
        const bool abstract = key == "abstract";
        if (equals < 0 || (key != "path" && !abstract))
            continue;
        // Decoded only after the split at commas: a comma inside a path arrives as %2C and must
        // not end the key.
        const QByteArray value = QByteArray::fromPercentEncoding(pair.mid(equals + 1));
        SocketAddress socket;
        // An abstract name starts with a zero byte; a path ends with one.
        if (value.isEmpty() || std::size_t(value.size()) + 1 > sizeof socket.address.sun_path)
            return std::nullopt;
        socket.address.sun_family = AF_UNIX;
        std::memcpy(socket.address.sun_path + (abstract ? 1 : 0), value.constData(), value.size());
        // The 1 counts the zero byte, in front or behind. On Linux sun_path starts at 2, so
        // "/run/user/1000/bus" (18 bytes) gives 21. The exact length matters for an abstract name,
        // where each further zero would belong to the name.
        socket.length = socklen_t(offsetof(sockaddr_un, sun_path) + value.size() + 1);
        return socket;
    }
    return std::nullopt;
}

// Any answer to the authentication will do, a refusal too: a bus that answers also answers the Hello.
BusAnswer greet(int fd, std::optional<Clock::time_point> deadline, const WakeUp* stop)
{
    // The D-Bus protocol wants a zero byte before the first command, and the user id as the hex of
    // its decimal digits: 1000 is sent as 31303030.
    const QByteArray hello =
        QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(geteuid()).toHex() + "\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into an error here, where SIGPIPE would
    // end the process.
    if (send(fd, hello.constData(), hello.size(), MSG_NOSIGNAL) != hello.size())
        return BusAnswer::Unreachable;
    for (;;) {
        // poll skips a negative descriptor and leaves its revents 0, so without a stop only the
        // bus is waited for.
        pollfd ready[] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
        timespec left{};
        if (deadline)
            left = timeLeftUntil(*deadline);
        const int count = ppoll(ready, 2, deadline ? &left : nullptr, nullptr);
        // The time left is taken anew from the deadline at each turn, so signals cannot stretch
        // the wait.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return BusAnswer::Unreachable;
        // The stop is looked at before the bus: when both are ready, the result is still Silent.
        if (count == 0 || ready[1].revents != 0)
            return BusAnswer::Silent;
        char byte;
        const ssize_t got = recv(fd, &byte, 1, 0);
        if (got > 0)
            return BusAnswer::Answered;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // Also for a got of 0: the peer closed the connection without a word.
        return BusAnswer::Unreachable;
    }
}

QByteArray findSessionBus()
{
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QByteArray path = runtime + "/bus";
    struct stat info
    {
    };
    if (stat(path.constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != geteuid())
        return {};
    // Escaped because a comma, semicolon or equals sign would split the address: "/run/a,b/bus"
    // becomes "/run/a%2Cb/bus", which unixSocket() decodes again. The tilde is escaped too, as
    // D-Bus does not list it among the bytes that may stand as they are.
    return "unix:path=" + path.toPercentEncoding("/*", "~");
}

} // namespace

BusAnswer probeBus(const QByteArray& address, std::optional<Clock::time_point> deadline, const WakeUp* stop)
{
    for (const QByteArray& entry : address.split(';')) {
        if (entry.isEmpty())
            continue;
        // Ends the walk even if a unix entry follows: a client would try this entry first, and it
        // cannot be judged here.
        if (!entry.startsWith("unix:"))
            return BusAnswer::Unknown;
        const std::optional<SocketAddress> target = unixSocket(entry.mid(5));
        if (!target)
            continue;
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return BusAnswer::Unreachable;
        // The first entry that connects decides, whatever greet() says; later ones are tried only
        // when connecting fails.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target->address), target->length) == 0)
            return greet(fd.get(), deadline, stop);
        if (errno == EAGAIN)
            return BusAnswer::Silent; // its backlog is full: nobody takes the connections
        // Refused or absent: libdbus goes on to the next entry too.
    }
    return BusAnswer::Unreachable;
}

QByteArray sessionBusAddress()
{
    // Looked up once, and by checkSessionBus() before it overwrites the variable: this is how
    // BusOpener::session() still gets the real address afterwards.
    static const QByteArray address = findSessionBus();
    return address;
}

void checkSessionBus()
{
    const QByteArray address = sessionBusAddress();
    // Only silence can hold a client up. An unreachable bus fails at once by itself, and an
    // unknown one is left to the real client.
    if (address.isEmpty() || probeBus(address, Clock::now() + CheckBound) != BusAnswer::Silent)
        return;
    g_answered = false;
    // A path that is no socket: connecting to it fails at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null");
    std::fprintf(stderr, "%s: the session bus does not answer; going on without a tray until it does\n",
                 qPrintable(applicationTitle()));
    std::fflush(stderr);
}

bool sessionBusAnswered()
{
    return g_answered;
}

BusOpener::BusOpener(QByteArray address) : m_address(std::move(address))
{
}

BusOpener::~BusOpener()
{
    stop();
}

BusOpener& BusOpener::session()
{
    // Never destroyed: its connections must go while Qt's D-Bus is still there, at the application's end.
    static BusOpener* const opener = [] {
        auto* made = new BusOpener(sessionBusAddress());
        qAddPostRoutine([] { session().stop(); });
        return made;
    }();
    return *opener;
}

// After stop() the request is dropped and opened never runs. The thread may finish name before
// m_requests has it, but deliver() runs on the GUI thread, as this does, and so comes later.
void BusOpener::open(const QString& name, Opened opened)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_waiting.push_back(name);
    }
    m_requests.insert(name, std::move(opened));
    if (!m_thread.joinable())
        m_thread = std::thread([this] { run(); });
    m_changed.notify_all();
}

bool BusOpener::waitOpened(const QString& name, Clock::time_point deadline)
{
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_until(lock, deadline, [&] { return m_stopping || m_done.contains(name); });
    }
    // Tried after a timeout or a stop as well, where it returns false unless the connection is
    // there. The job that run() posted for the same name then finds nothing, so opened runs once.
    return deliver(name);
}

// A name may be queued, being opened or done. Taking it off m_waiting covers the first two, as
// run() closes a connection whose name has left the front; a done one is closed here. One already
// handed over is its receiver's to close.
void BusOpener::cancel(const QString& name)
{
    m_requests.remove(name);
    bool opened = false;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_waiting, name);
        opened = m_done.remove(name);
    }
    if (opened)
        QDBusConnection::disconnectFromBus(name);
}

void BusOpener::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Two wake-ups for two kinds of wait: the descriptor ends the polls in greet() and
    // openOnceAnswering(), the condition ends those in run() and waitOpened().
    m_stopWake.signal();
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // Only after the join, when the thread can post no further deliver() that would reach this
    // object.
    cancelGuiThreadJobs(this);
    QHash<QString, QDBusConnection> opened;
    {
        std::lock_guard lock(m_mutex);
        opened.swap(m_done);
    }
    for (auto name = opened.keyBegin(); name != opened.keyEnd(); ++name)
        QDBusConnection::disconnectFromBus(*name);
    m_requests.clear();
}

void BusOpener::run()
{
    for (;;) {
        QString name;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
            if (m_stopping)
                return;
            // Left at the front while it is being opened, so that cancel() can still take it away.
            name = m_waiting.front();
        }
        const std::optional<QDBusConnection> connection = openOnceAnswering(name);
        if (!connection)
            return;
        bool wanted = false;
        {
            std::lock_guard lock(m_mutex);
            // Cancelled while it was being opened: it was taken off the queue.
            wanted = !m_waiting.empty() && m_waiting.front() == name;
            if (wanted) {
                m_waiting.pop_front();
                m_done.insert(name, *connection);
            }
        }
        if (!wanted) {
            QDBusConnection::disconnectFromBus(name);
            continue;
        }
        m_changed.notify_all();
        postToGuiThread(this, [this, name] { deliver(name); });
    }
}

std::optional<QDBusConnection> BusOpener::openOnceAnswering(const QString& name)
{
    for (;;) {
        // One greeting waited on for as long as it takes: a stopped bus is followed without polling it.
        const BusAnswer answer = probeBus(m_address, std::nullopt, &m_stopWake);
        // A stop and a full backlog both come back as Silent; only the signal tells them apart,
        // and the backlog is worth another try.
        if (m_stopWake.signalled())
            return std::nullopt;
        if (answer == BusAnswer::Answered || answer == BusAnswer::Unknown) {
            QDBusConnection connection = QDBusConnection::connectToBus(QString::fromUtf8(m_address), name);
            if (connection.isConnected())
                return connection;
            // Qt keeps a failed connection under its name, and connectToBus() would return that
            // one again at the next try.
            QDBusConnection::disconnectFromBus(name);
        }
        pollfd stop{m_stopWake.fd(), POLLIN, 0};
        // An interrupted poll returns -1 and merely asks the bus again sooner.
        if (poll(&stop, 1, RetryIntervalMs) > 0)
            return std::nullopt;
    }
}

bool BusOpener::deliver(const QString& name)
{
    std::optional<QDBusConnection> connection;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_done.constFind(name);
        if (found == m_done.cend())
            return false;
        // Copied out so that opened runs without the lock: it may call open() or cancel(), which
        // take the same mutex.
        connection = *found;
        m_done.erase(found);
    }
    // Opened and still wanted: a cancel takes the connection out of m_done with the request.
    m_requests.take(name)(*connection);
    return true;
}

} // namespace platform
