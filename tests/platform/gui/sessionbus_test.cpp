// SPDX-License-Identifier: MIT

#include "platform/gui/sessionbus.h"
#include "platform/os/uniquefd.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace platform;

namespace platform {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// BusAnswer. The enumerator's value is the index into names: the two orders must agree, and a new
// enumerator needs a name here.
void PrintTo(BusAnswer answer, std::ostream* out)
{
    static const char* const names[] = {"Answered", "Silent", "Unreachable", "Unknown"};
    *out << names[static_cast<int>(answer)];
}

} // namespace platform
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;

namespace {

// A bus daemon of the test's own on the socket dir/name, answering once it has said where it listens.
class TestBus
{
public:
    TestBus(const std::string& dir, const std::string& name)
        : m_out(dir + "/" + name + ".out"),
          m_daemon("/usr/bin/dbus-daemon",
                   {"--session", "--nofork", "--address=unix:path=" + dir + "/" + name, "--print-address=1"},
                   {}, ChildProcess::OutputFiles{m_out, dir + "/" + name + ".err"})
    {
        // The daemon prints its address once it listens, so text in the file means that clients
        // can connect. Without this wait a probe could come before the socket exists and find no
        // bus.
        if (!testsupport::waitUntil([this] { return !testsupport::readText(m_out).empty(); }, 10s))
            throw std::runtime_error("the bus daemon did not start");
    }

    // A stopped process keeps its listening socket: the kernel still takes connections into the
    // backlog, but nobody answers them. This makes a bus that is silent rather than gone.
    void stop() { m_daemon.signal(SIGSTOP); }
    void resume() { m_daemon.signal(SIGCONT); }

private:
    // Declared before m_daemon because members are initialised in this order and the daemon's
    // output files are built from it.
    std::string m_out;
    ChildProcess m_daemon;
};

// A socket that takes connections into its backlog and never answers, as a hung bus.
UniqueFd listenWithoutAnswer(const sockaddr_un& address, socklen_t length)
{
    // For a Unix stream socket the kernel completes a connect as soon as there is room in the
    // backlog, without an accept. The caller must keep the returned descriptor open, since closing
    // it would turn silence into a refused connection.
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(fd.get(), 4) != 0)
        throw std::runtime_error("cannot listen");
    return fd;
}

class SessionBusTest : public ::testing::Test
{
protected:
    std::string socketPath(const char* name) const { return dir.path() + "/" + name; }
    QByteArray address(const char* name) const { return QByteArray("unix:path=") + socketPath(name).c_str(); }

    testsupport::TempRuntimeDir dir;
};

TEST_F(SessionBusTest, ProbeTellsAnAnsweringBusFromASilentOneAndFromNone)
{
    TestBus bus(dir.path(), "bus");

    sockaddr_un spaced{};
    spaced.sun_family = AF_UNIX;
    const std::string spacedPath = socketPath("hung bus");
    std::memcpy(spaced.sun_path, spacedPath.c_str(), spacedPath.size());
    // The socket's name holds a real space; the address in the table below writes it as %20, so
    // the probe has to decode it to get here.
    const UniqueFd hung = listenWithoutAnswer(spaced, sizeof spaced);

    // Abstract names are not files: one per test run.
    const std::string abstractName = "tolvane-test-" + std::to_string(::getpid());
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    // The first byte of sun_path stays 0, which marks an abstract name. The length passed below
    // ends with the name's last character, because further zero bytes would count as part of the
    // name.
    std::memcpy(abstract.sun_path + 1, abstractName.c_str(), abstractName.size());
    const UniqueFd hungAbstract =
        listenWithoutAnswer(abstract, socklen_t(offsetof(sockaddr_un, sun_path) + 1 + abstractName.size()));

    struct Case
    {
        const char* name;
        QByteArray address;
        BusAnswer answer;
    };
    // In the second case mid(10) cuts off "unix:path=", which is 10 characters long, so that the
    // bare path can be put between other keys.
    const Case cases[] = {
        {"a running bus", address("bus"), BusAnswer::Answered},
        {"its guid and other keys around the path", "unix:guid=0123,path=" + address("bus").mid(10) + ",x=y",
         BusAnswer::Answered},
        {"a missing socket first, as libdbus goes on", address("none") + ";" + address("bus"),
         BusAnswer::Answered},
        {"a socket nobody answers on, its name escaped", address("hung%20bus"), BusAnswer::Silent},
        {"an abstract socket nobody answers on", QByteArray("unix:abstract=") + abstractName.c_str(),
         BusAnswer::Silent},
        {"no socket", address("none"), BusAnswer::Unreachable},
        {"a unix entry a client cannot use", "unix:tmpdir=/tmp", BusAnswer::Unreachable},
        {"tcp", "tcp:host=127.0.0.1,port=1", BusAnswer::Unknown},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The deadline is taken anew for each case, so time spent on a silent bus is not taken
        // from the next one.
        EXPECT_EQ(probeBus(test.address, Clock::now() + 300ms), test.answer);
    }
}

TEST_F(SessionBusTest, ProbeOfAStoppedBusEndsAtItsDeadlineOrItsStop)
{
    TestBus bus(dir.path(), "bus");
    bus.stop();

    const auto begun = Clock::now();
    EXPECT_EQ(probeBus(address("bus"), begun + 300ms), BusAnswer::Silent);
    const auto took = Clock::now() - begun;
    // The lower bound shows that the probe used its whole time before calling the bus silent; the
    // upper one leaves room for a loaded machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);

    // Without a deadline only the stop ends the wait.
    const WakeUp stop;
    // Signalled before the probe begins, so the signal has to last until somebody waits for it. If
    // it were lost, the probe without a deadline would not return.
    stop.signal();
    EXPECT_EQ(probeBus(address("bus"), std::nullopt, &stop), BusAnswer::Silent);
}

TEST_F(SessionBusTest, OpenerHandsOverConnectionsOnlyOnceTheBusAnswers)
{
    TestBus bus(dir.path(), "bus");
    // Stopped before the opener exists, so none of the three requests can complete early.
    bus.stop();
    BusOpener opener(address("bus"));
    // QDBusConnection has no default constructor; this one is a placeholder until the callback
    // assigns the real connection.
    QDBusConnection first(QString{});
    int firstCalls = 0;
    opener.open(QStringLiteral("first"), [&](const QDBusConnection& connection) {
        first = connection;
        ++firstCalls;
    });
    bool cancelledCalled = false;
    opener.open(QStringLiteral("cancelled"), [&](const QDBusConnection&) { cancelledCalled = true; });
    QDBusConnection last(QString{});
    opener.open(QStringLiteral("last"), [&](const QDBusConnection& connection) { last = connection; });

    // The caller's wait is bounded by its deadline, not by the silent bus.
    const auto begun = Clock::now();
    // Running out of time does not drop the request: the same name is waited for again below,
    // without a second open().
    EXPECT_FALSE(opener.waitOpened(QStringLiteral("first"), begun + 300ms));
    EXPECT_LT(Clock::now() - begun, 2s);
    opener.cancel(QStringLiteral("cancelled"));

    // Qt's D-Bus thread carries out the Hello of every connection: the opener must not leave it in a
    // silent bus's, where it would hold up every other bus too.
    TestBus other(dir.path(), "other");
    std::atomic<bool> done = false;
    bool otherConnected = false;
    // connectToBus() blocks until its Hello is answered, so it runs on a thread of its own; here
    // it could hang the test. otherConnected needs no atomic because it is read after the join.
    std::thread elsewhere([&] {
        otherConnected =
            QDBusConnection::connectToBus(QString::fromUtf8(address("other")), QStringLiteral("other"))
                .isConnected();
        done = true;
    });
    // Kept for later instead of asserted here: a fatal failure would return with the thread still
    // joinable, and its destructor would then end the program.
    const bool inTime = testsupport::waitUntil([&] { return done.load(); }, 5s);
    bus.resume(); // frees Qt's D-Bus thread, should it be held
    elsewhere.join();
    EXPECT_TRUE(inTime);
    EXPECT_TRUE(otherConnected);

    ASSERT_TRUE(opener.waitOpened(QStringLiteral("first"), Clock::now() + 10s));
    // The callback has run by the time waitOpened() returns, with no processEvents() called here
    // in between.
    EXPECT_EQ(firstCalls, 1);
    ASSERT_TRUE(first.isConnected());
    EXPECT_FALSE(first.baseService().isEmpty()); // the Hello is done: a bus connection, not a peer
    EXPECT_TRUE(first.interface()->isServiceRegistered(first.baseService()));

    // The others come through the GUI thread's queue, in order; the cancelled one is closed on the way.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            // "last" was requested after "cancelled", so once it is connected the cancelled
            // request has had its turn and the checks below mean something.
            return last.isConnected();
        },
        10s));
    EXPECT_FALSE(cancelledCalled);
    EXPECT_FALSE(QDBusConnection(QStringLiteral("cancelled")).isConnected());
    // One more round of events would bring out a second delivery of "first", which waitOpened()
    // has already handed over.
    QCoreApplication::processEvents();
    EXPECT_EQ(firstCalls, 1);
    // Qt keeps connections by name for the whole process, so they would outlive this test's buses.
    for (const char* name : {"first", "last", "other"})
        QDBusConnection::disconnectFromBus(QLatin1String(name));
}

TEST_F(SessionBusTest, OpenerWaitsForABusThatComesLater)
{
    BusOpener opener(address("later"));
    bool opened = false;
    opener.open(QStringLiteral("later"),
                [&](const QDBusConnection& connection) { opened = connection.isConnected(); });
    // The socket does not exist yet, so this wait ends at its deadline with the request still
    // pending.
    EXPECT_FALSE(opener.waitOpened(QStringLiteral("later"), Clock::now() + 200ms));

    // The bus appears under the address the opener was given; the pending request must find it
    // without being made again.
    TestBus bus(dir.path(), "later");
    EXPECT_TRUE(opener.waitOpened(QStringLiteral("later"), Clock::now() + 10s));
    EXPECT_TRUE(opened);
    QDBusConnection::disconnectFromBus(QStringLiteral("later"));
}

} // namespace
