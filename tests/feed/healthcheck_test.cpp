// SPDX-License-Identifier: MIT

#include "feed/healthcheck.h"

#include "platform/os/uniquefd.h"
#include "tests/support/childprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using feed::CheckKind;

// Runs the health checks against the real system: files and scripts in a temporary folder, child
// processes, loopback sockets and the kernel's own figures. A check is built from a CheckSpec and
// run with a deadline, and the Probe it returns is judged by whether it passes, by its error code
// and often by its text. Most tests build a new check for each run; those about change between
// rounds keep one object and run it again. Where a machine may lack something, such as ICMP
// sockets, IPv6 or memory pressure figures, the test skips that part or expects the matching
// failure.
std::unique_ptr<feed::HealthCheck> makeCheck(CheckKind kind, const std::string& target, double limit = 0,
                                             std::optional<std::chrono::seconds> change = std::nullopt)
{
    feed::CheckSpec spec;
    spec.kind = kind;
    spec.target = target;
    spec.limit = limit;
    spec.change = change;
    // The config holds only defaults, so whatever a check takes from there and not from its spec
    // has its default value.
    return feed::makeHealthCheck(spec, feed::FeedConfig{});
}

// Builds a new check for every call, so nothing is remembered from an earlier round. The kind must
// be one the factory can make: for Unit and Pid1 it returns null, which is dereferenced here.
feed::Probe runOnce(CheckKind kind, const std::string& target, double limit = 0)
{
    return makeCheck(kind, target, limit)->run(Clock::now() + 10s);
}

// Provides an empty folder of its own to each test, removed with all its content afterwards.
class HealthCheckFiles : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X characters inside this string, which is why it is passed data()
        // and copied only after success.
        std::string pattern = testing::TempDir() + "healthcheck-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Replaces a file of the same name, so a loop can reuse one path for all its cases.
    std::string writeFile(const std::string& name, const std::string& content, mode_t mode = 0644)
    {
        const std::string path = m_dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        // Set explicitly, because the mode of a newly created file has no execute bits and depends
        // on the umask. Scripts pass 0755.
        chmod(path.c_str(), mode);
        return path;
    }

    std::string m_dir;
};

// The factory does not judge the target: "/x" is neither an address nor an interface, and still
// each of these kinds yields a check. Bad targets show up when the check runs.
TEST(HealthCheck, MadeForEveryKindButThoseOnTheBus)
{
    for (const auto kind :
         {CheckKind::Pidfile, CheckKind::File, CheckKind::Load1, CheckKind::Load5, CheckKind::Load15,
          CheckKind::MinMemory, CheckKind::Temperature, CheckKind::Interface, CheckKind::Ping,
          CheckKind::TestBinary, CheckKind::Writable, CheckKind::MemoryPressure, CheckKind::Tcp}) {
        const auto check = makeCheck(kind, "/x", 2);
        ASSERT_NE(check, nullptr) << static_cast<int>(kind);
        EXPECT_EQ(check->spec().kind, kind);
        EXPECT_EQ(check->spec().target, "/x");
    }
    // Null is the normal answer for these two kinds, so a caller has to test for it.
    EXPECT_EQ(makeCheck(CheckKind::Unit, "ssh.service"), nullptr);
    EXPECT_EQ(makeCheck(CheckKind::Pid1, ""), nullptr);
}

TEST_F(HealthCheckFiles, PidfileFollowsItsProcess)
{
    // Sleeps far longer than the test takes, so it ends only by the kill below.
    testsupport::ChildProcess child("/bin/sleep", {"1000"});
    const std::string pid = std::to_string(child.pid());
    const std::string path = writeFile("daemon.pid", pid + "\n");
    const auto check = makeCheck(CheckKind::Pidfile, path);

    const auto running = check->run(Clock::now() + 10s);
    EXPECT_TRUE(running.passing) << running.detail;
    // The process must be reaped as well as killed, since a zombie still owns its process id and
    // would not be gone.
    child.kill();
    const auto gone = check->run(Clock::now() + 10s);
    EXPECT_FALSE(gone.passing);
    EXPECT_EQ(gone.errorCode, ESRCH);
    EXPECT_EQ(gone.detail, "pidfile " + path + ": process " + pid + " is gone");
}

TEST_F(HealthCheckFiles, PidfileMustHoldOnePositiveProcessId)
{
    // Blanks around the number are accepted, but nothing else may stand beside it. The last two
    // rows are too large for any process id, and the longest has 101 digits.
    const struct
    {
        std::string content;
        bool passing;
    } cases[] = {
        {" 1\n", true}, // init, always there
        {"", false},
        {"abc\n", false},
        {"0\n", false},
        {"-1\n", false},
        {"1 2\n", false},
        {"12abc\n", false},
        {"99999999999999999999\n", false},
        {"1" + std::string(100, '0'), false},
    };
    for (const auto& c : cases) {
        const auto probe = runOnce(CheckKind::Pidfile, writeFile("x.pid", c.content));
        EXPECT_EQ(probe.passing, c.passing) << '"' << c.content << "\": " << probe.detail;
        if (!c.passing)
            EXPECT_EQ(probe.errorCode, EINVAL) << c.content;
    }
    // A missing file and a file with bad content are told apart by their codes, ENOENT here and
    // EINVAL above.
    const auto missing = runOnce(CheckKind::Pidfile, m_dir + "/none.pid");
    EXPECT_FALSE(missing.passing);
    EXPECT_EQ(missing.errorCode, ENOENT);
}

TEST_F(HealthCheckFiles, FileMustExistAndWithChangeHaveChangedRecently)
{
    const std::string path = writeFile("stamp", "x");
    const struct
    {
        std::optional<std::chrono::seconds> change;
        // In seconds. The first row is more than a day old and passes, since without a change
        // limit the age plays no part.
        time_t modifiedAgo;
        bool passing;
    } cases[] = {
        {std::nullopt, 100000, true},
        {60s, 10, true},
        {60s, 120, false},
    };
    for (const auto& c : cases) {
        // File times are wall-clock times, so the steady clock used for deadlines would not do
        // here.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The first entry is the access time, left as it is; the second sets the modification time
        // back, for example by 120 seconds against a limit of 60.
        const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - c.modifiedAgo, now.tv_nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        const auto probe = makeCheck(CheckKind::File, path, 0, c.change)->run(Clock::now() + 10s);
        EXPECT_EQ(probe.passing, c.passing) << c.modifiedAgo << ": " << probe.detail;
        if (!c.passing) {
            EXPECT_EQ(probe.errorCode, 250);
            // The numbers are written out because only one row fails; another failing row needs a
            // text of its own.
            EXPECT_EQ(probe.detail, "file " + path + ": unchanged for 120 s, change = 60");
        }
    }
    // With a change limit set, a missing file still reports that it is missing and not that it is
    // unchanged.
    const auto missing = makeCheck(CheckKind::File, m_dir + "/none", 0, 60s)->run(Clock::now() + 10s);
    EXPECT_FALSE(missing.passing);
    EXPECT_EQ(missing.errorCode, ENOENT);
}

// The limit itself already fails, so the comparison is "at or above".
TEST(HealthCheck, LoadFailsOnceItReachesTheLimit)
{
    const struct
    {
        CheckKind kind;
        const char* span;
    } loads[] = {
        {CheckKind::Load1, "1-minute"}, {CheckKind::Load5, "5-minute"}, {CheckKind::Load15, "15-minute"}};
    for (const auto& load : loads) {
        // A million is a load that no machine reaches, so this passes however busy the test host
        // is.
        const auto low = runOnce(load.kind, "", 1e6);
        EXPECT_TRUE(low.passing) << low.detail;
        // Any load, even 0.00 on an idle machine, reaches 0.
        const auto reached = runOnce(load.kind, "", 0);
        EXPECT_FALSE(reached.passing) << reached.detail;
        EXPECT_EQ(reached.errorCode, 253);
        EXPECT_TRUE(reached.detail.starts_with(std::string(load.span) + " load ")) << reached.detail;
        EXPECT_TRUE(reached.detail.ends_with(" reached 0.00")) << reached.detail;
    }
}

// The limit is a number of pages, not bytes. One page is there on any running machine, and 1e15
// pages of 4 KiB would be about 4 million TiB.
TEST(HealthCheck, MinMemoryCountsAvailablePages)
{
    const auto one = runOnce(CheckKind::MinMemory, "", 1);
    EXPECT_TRUE(one.passing) << one.detail;
    const auto huge = runOnce(CheckKind::MinMemory, "", 1e15);
    EXPECT_FALSE(huge.passing);
    EXPECT_EQ(huge.errorCode, ENOMEM);
    EXPECT_NE(huge.detail.find("below min-memory"), std::string::npos) << huge.detail;
}

TEST_F(HealthCheckFiles, TemperatureReadsMillidegreesAndFailsFromTheLimitOn)
{
    // The file holds thousandths of a degree and the limit whole degrees: 44999 is 44.999 and
    // passes at 45, while 45000 is exactly 45 and fails. The newline may be missing, as in 91500,
    // and values below zero are valid. A decimal point is not, because the content must be a whole
    // number.
    const struct
    {
        const char* content;
        double limit;
        bool passing;
        int errorCode;
    } cases[] = {
        {"45000\n", 90, true, 0},  {"44999\n", 45, true, 0},      {"45000\n", 45, false, 252},
        {"91500", 90, false, 252}, {"-5000\n", 0, true, 0},       {"hot\n", 90, false, EINVAL},
        {"", 90, false, EINVAL},   {"45.5\n", 90, false, EINVAL},
    };
    for (const auto& c : cases) {
        const std::string path = writeFile("temp1_input", c.content);
        const auto probe = runOnce(CheckKind::Temperature, path, c.limit);
        EXPECT_EQ(probe.passing, c.passing) << c.content << " at " << c.limit << ": " << probe.detail;
        EXPECT_EQ(probe.errorCode, c.errorCode) << c.content;
    }
    const std::string path = writeFile("temp1_input", "45000\n");
    EXPECT_EQ(runOnce(CheckKind::Temperature, path, 45).detail,
              "temperature 45.0 C reached 45 C (" + path + ")");
    // As for the watchdog daemon: a sensor numbered anew at boot is no reason to stop.
    const auto missing = runOnce(CheckKind::Temperature, m_dir + "/temp9_input", 45);
    EXPECT_TRUE(missing.passing) << missing.detail;
}

// Makes traffic on lo. Nobody has to listen on the port, since the packet counts as received by
// the interface either way. The function returns void because the ASSERT macros need that, and a
// failure leaves only this function, not the test that called it.
void sendDatagramToLoopback()
{
    const platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
}

TEST(HealthCheck, InterfaceMustReceiveBetweenRounds)
{
    // One object for all the rounds, because it compares what the interface has received with the
    // round before.
    const auto check = makeCheck(CheckKind::Interface, "lo");
    // The first round has nothing to compare with and must pass.
    const auto first = check->run(Clock::now() + 10s);
    EXPECT_TRUE(first.passing) << first.detail;
    sendDatagramToLoopback();
    const auto second = check->run(Clock::now() + 10s);
    EXPECT_TRUE(second.passing) << second.detail;

    // Rounds back to back with nothing sent: other traffic on lo can fall between some, not all of them.
    std::optional<feed::Probe> quiet;
    // Stops at the first round that fails and keeps its probe for the checks below.
    for (int round = 0; round < 100 && !quiet; ++round) {
        auto probe = check->run(Clock::now() + 10s);
        if (!probe.passing)
            quiet = std::move(probe);
    }
    ASSERT_TRUE(quiet) << "lo received something between each of 100 rounds";
    EXPECT_EQ(quiet->errorCode, ENETUNREACH);
    EXPECT_TRUE(quiet->detail.starts_with("interface lo received nothing since the last round"))
        << quiet->detail;

    // The first name is well formed, at 13 characters, but there is no such interface. The others
    // cannot be interface names and must be refused as such, even where the path in them ends in
    // the real lo.
    for (const auto& [name, errorCode] :
         {std::pair{"tolvane-none0", ENODEV}, {"", EINVAL}, {"..", EINVAL}, {"../net/lo", EINVAL}}) {
        const auto probe = runOnce(CheckKind::Interface, name);
        EXPECT_FALSE(probe.passing) << name;
        EXPECT_EQ(probe.errorCode, errorCode) << name << ": " << probe.detail;
    }
}

// Tries both ways to send a ping: a datagram socket, which the kernel allows by group, and a raw
// one, which needs a capability. It is also false when the address family itself is missing.
bool icmpSocketPermitted(int family)
{
    // The conversions to int give both branches the same type; the two constants can come from
    // different enumerations.
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    for (const int type : {SOCK_DGRAM, SOCK_RAW}) {
        // The descriptor is a temporary and is closed again right after the test.
        if (platform::UniqueFd(socket(family, type | SOCK_CLOEXEC, protocol)))
            return true;
    }
    return false;
}

struct PingCase
{
    const char* address;
    // Must fit the address, as it decides whether the case can run here.
    int family;
};

// Runs each case whose family has an ICMP socket here; false when none had.
template <typename Check> bool forEachPermitted(std::initializer_list<PingCase> cases, Check check)
{
    // Becomes true with the first case that runs, so a host with IPv4 only still counts as tested.
    bool ran = false;
    for (const auto& c : cases) {
        if (icmpSocketPermitted(c.family)) {
            check(c);
            ran = true;
        }
    }
    return ran;
}

TEST(HealthCheck, PingPassesOnAReplyFromLoopback)
{
    const bool ran = forEachPermitted({{"127.0.0.1", AF_INET}, {"::1", AF_INET6}}, [](const PingCase& c) {
        const auto check = makeCheck(CheckKind::Ping, c.address);
        // The second round reuses the check, so a reply must be recognised in later rounds too.
        for (int round = 0; round < 2; ++round) {
            const auto probe = check->run(Clock::now() + 5s);
            EXPECT_TRUE(probe.passing) << c.address << ": " << probe.detail;
        }
    });
    if (!ran)
        GTEST_SKIP() << "neither a ping socket (net.ipv4.ping_group_range) nor a raw one (CAP_NET_RAW) here";
}

TEST(HealthCheck, PingWithoutAReplyFailsAtItsDeadline)
{
    // Documentation addresses, which nothing answers.
    const bool ran =
        forEachPermitted({{"198.51.100.1", AF_INET}, {"2001:db8::1", AF_INET6}}, [](const PingCase& c) {
            // Taken before the check is built, so that the deadline and the measured time share
            // one starting point.
            const auto start = Clock::now();
            const auto probe = makeCheck(CheckKind::Ping, c.address)->run(start + 500ms);
            const auto took = Clock::now() - start;
            EXPECT_FALSE(probe.passing) << c.address;
            // No particular code is expected: a host without a route may fail at once, another
            // only when time runs out. For the same reason the time has an upper bound but no
            // lower one.
            EXPECT_NE(probe.errorCode, 0) << c.address;
            EXPECT_NE(probe.detail.find(c.address), std::string::npos) << probe.detail;
            EXPECT_LT(took, 500ms + 1s) << c.address;
        });
    if (!ran)
        GTEST_SKIP() << "neither a ping socket (net.ipv4.ping_group_range) nor a raw one (CAP_NET_RAW) here";
}

// A name is refused straight away and not looked up, so a check does not depend on a name server.
TEST(HealthCheck, PingTakesOnlyANumericAddress)
{
    const auto probe = runOnce(CheckKind::Ping, "gateway.example");
    EXPECT_FALSE(probe.passing);
    EXPECT_EQ(probe.errorCode, EINVAL);
    EXPECT_EQ(probe.detail, "ping gateway.example: not a numeric IPv4 or IPv6 address");
}

// A TCP socket bound to a loopback port; listening with the backlog given, or not at all.
struct LoopbackSocket
{
    // Has to stay open as long as hostPort is in use; once it is closed, the port can go to
    // another program.
    platform::UniqueFd fd;
    std::string hostPort;
};

// Without a backlog the port is taken but not listening, which makes connections to it refused. A
// backlog of 0 is still a value and does listen. Any failure gives nullopt, and the descriptor
// closes itself.
std::optional<LoopbackSocket> loopbackSocket(int family, std::optional<int> backlog)
{
    platform::UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return std::nullopt;
    // Large enough for both families. Zeroed, it also leaves the port at 0, which tells the kernel
    // to choose a free one.
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        length = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof v4;
    }
    // The order matters: the chosen port is known only after bind(), and getsockname() then writes
    // it over the address.
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        (backlog && listen(fd.get(), *backlog) != 0) ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    const int port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // IPv6 needs the brackets, or the colon before the port could not be told from those in the
    // address.
    const std::string host = family == AF_INET6 ? "[::1]" : "127.0.0.1";
    return LoopbackSocket{std::move(fd), host + ":" + std::to_string(port)};
}

TEST(HealthCheck, TcpPassesOnlyWhereSomethingListens)
{
    for (const int family : {AF_INET, AF_INET6}) {
        const auto listening = loopbackSocket(family, 8);
        const auto closed = loopbackSocket(family, std::nullopt);
        // Only IPv6 may be absent; a failure with IPv4 is reported before the loop goes on.
        if (!listening || !closed) {
            EXPECT_EQ(family, AF_INET6) << "no IPv4 loopback";
            continue;
        }
        const auto open = runOnce(CheckKind::Tcp, listening->hostPort);
        EXPECT_TRUE(open.passing) << open.detail;
        // The closed socket is still bound, so no other program can start listening on its port in
        // the meantime.
        const auto refused = runOnce(CheckKind::Tcp, closed->hostPort);
        EXPECT_FALSE(refused.passing) << closed->hostPort;
        EXPECT_EQ(refused.errorCode, ECONNREFUSED) << refused.detail;
    }
}

TEST(HealthCheck, TcpGivesUpAtItsDeadline)
{
    // A listener whose queue is full drops further SYNs: the connection neither opens nor is refused.
    const auto listening = loopbackSocket(AF_INET, 0);
    ASSERT_TRUE(listening);
    // With a backlog of 0, Linux queues a single connection. This one fills the queue and stays
    // there, since nothing ever accepts it.
    const auto filler = runOnce(CheckKind::Tcp, listening->hostPort);
    ASSERT_TRUE(filler.passing) << filler.detail;
    pollfd queued = {listening->fd.get(), POLLIN, 0};
    // Waits until the connection has really arrived in the queue; otherwise the next one might
    // still find room.
    ASSERT_EQ(poll(&queued, 1, 5000), 1);

    const auto start = Clock::now();
    const auto probe = makeCheck(CheckKind::Tcp, listening->hostPort)->run(start + 300ms);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(probe.passing);
    EXPECT_EQ(probe.errorCode, ETIMEDOUT) << probe.detail;
    // The lower bound shows that the check waited for its deadline and did not give up early.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 300ms + 1s);
}

TEST(HealthCheck, TcpTakesOnlyANumericHostAndAPort)
{
    // Each is wrong in one place: a name for the host, a port that is missing, out of range or not
    // a number, brackets left out or not closed, no colon after them, or no host.
    for (const char* target : {"localhost:22", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                               "127.0.0.1:ssh", "::1:22", "[::1]22", "[::1", ":22"}) {
        const auto probe = runOnce(CheckKind::Tcp, target);
        EXPECT_FALSE(probe.passing) << target;
        EXPECT_EQ(probe.errorCode, EINVAL) << target << ": " << probe.detail;
    }
    EXPECT_NE(runOnce(CheckKind::Tcp, "localhost:22").detail.find("names are not looked up"),
              std::string::npos);
}

TEST_F(HealthCheckFiles, WritableLeavesNothingBehind)
{
    const auto check = makeCheck(CheckKind::Writable, m_dir);
    // Two rounds, so that anything left by the first would meet the second.
    for (int round = 0; round < 2; ++round) {
        const auto probe = check->run(Clock::now() + 10s);
        EXPECT_TRUE(probe.passing) << probe.detail;
    }
    // Has to come before the plain file is written, which would itself make the folder non-empty.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));

    const std::string file = writeFile("plain", "x");
    for (const auto& [dir, errorCode] : {std::pair{m_dir + "/none", ENOENT}, {file, ENOTDIR}}) {
        const auto probe = runOnce(CheckKind::Writable, dir);
        EXPECT_FALSE(probe.passing) << dir;
        EXPECT_EQ(probe.errorCode, errorCode) << probe.detail;
    }
}

TEST(HealthCheck, MemoryPressureFailsFromTheLimitOn)
{
    // The figure is a percentage, so 101 cannot be reached, while 0 is reached even by a system
    // with no pressure.
    const auto high = runOnce(CheckKind::MemoryPressure, "", 101);
    const auto zero = runOnce(CheckKind::MemoryPressure, "", 0);
    // Kernels can lack these figures. Then both checks must fail, even the one whose limit is out
    // of reach, and say why.
    if (access("/proc/pressure/memory", F_OK) != 0) {
        for (const auto& probe : {high, zero}) {
            EXPECT_FALSE(probe.passing);
            EXPECT_NE(probe.detail.find("(PSI)"), std::string::npos) << probe.detail;
        }
        return;
    }
    EXPECT_TRUE(high.passing) << high.detail;
    EXPECT_FALSE(zero.passing);
    EXPECT_EQ(zero.errorCode, ENOMEM);
    EXPECT_TRUE(zero.detail.starts_with("memory pressure full avg60 ")) << zero.detail;
}

TEST_F(HealthCheckFiles, TestBinaryPassesOnExitZeroAndHandsOnItsCode)
{
    // The program's own exit status becomes the error code, as 7 does here. The script named
    // arguments succeeds only when it gets exactly one argument, the word test. One that dies by a
    // signal has no exit status and gets the code 248, and one that cannot be started reports the
    // system's error.
    const struct
    {
        const char* name;
        std::string program;
        bool passing;
        int errorCode;
    } cases[] = {
        {"true", "/bin/true", true, 0},
        {"false", "/bin/false", false, 1},
        {"exit 7", writeFile("seven", "#!/bin/sh\nexit 7\n", 0755), false, 7},
        {"called with test", writeFile("arguments", "#!/bin/sh\n[ $# = 1 ] && [ \"$1\" = test ]\n", 0755),
         true, 0},
        {"killed by a signal", writeFile("killed", "#!/bin/sh\nkill -KILL $$\n", 0755), false, 248},
        {"missing", m_dir + "/none", false, ENOENT},
    };
    for (const auto& c : cases) {
        const auto probe = runOnce(CheckKind::TestBinary, c.program);
        EXPECT_EQ(probe.passing, c.passing) << c.name << ": " << probe.detail;
        EXPECT_EQ(probe.errorCode, c.errorCode) << c.name << ": " << probe.detail;
    }
}

TEST_F(HealthCheckFiles, TestBinaryIsKilledAtItsDeadline)
{
    const std::string pidFile = m_dir + "/hanging.pid";
    // The shell writes its own id and then becomes sleep through exec, so the id in the file is
    // that of the process that hangs.
    const std::string program =
        writeFile("hanging", "#!/bin/sh\necho $$ > '" + pidFile + "'\nexec sleep 1000\n", 0755);
    const auto start = Clock::now();
    const auto probe = makeCheck(CheckKind::TestBinary, program)->run(start + 1s);
    const auto took = Clock::now() - start;
    EXPECT_FALSE(probe.passing);
    EXPECT_EQ(probe.errorCode, 247);
    EXPECT_GE(took, 1s);
    // Generous for a slow machine, but far below the 1000 seconds the program would sleep.
    EXPECT_LT(took, 1s + 5s);

    // An empty or missing number turns into 0, and kill() with 0 would address the test's own
    // process group, hence the fatal check that follows.
    const pid_t pid = static_cast<pid_t>(std::atoi(testsupport::readText(pidFile).c_str()));
    ASSERT_GT(pid, 0) << "the test binary never ran";
    // Signal 0 sends nothing and only asks whether the process exists. It succeeds for a zombie
    // too, so the check must have reaped the process and not just killed it.
    EXPECT_NE(kill(pid, 0), 0) << "it is still there, or a zombie";
    // Any other error, such as EPERM, would mean that a process with this id still exists.
    EXPECT_EQ(errno, ESRCH);
}

} // namespace
