// SPDX-License-Identifier: MIT

#include "platform/os/childprocess.h"

#include "platform/os/workerthread.h"
#include "tests/support/childprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using End = platform::ChildResult::End;

platform::ChildResult run(const std::string& program, const std::vector<std::string>& arguments)
{
    // The limit is a point in time, ten seconds from the call, so a child that hangs comes back as
    // TimedOut instead of stalling the test.
    return platform::runChildProcess(program, arguments, Clock::now() + 10s);
}

// Nothing else in this program starts children: any left would be one that was not reaped.
bool noChildLeft()
{
    // waitpid gives 0 while a child still runs and a pid for one that ended unreaped; only having
    // no child at all gives ECHILD. An unreaped child found here is reaped by this very call, so a
    // second call would miss it.
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Gone, or a zombie that its new parent has still to reap.
bool processGone(pid_t pid)
{
    const std::string stat = testsupport::readText("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may hold spaces and parentheses itself, so the state letter
    // is looked for after the last one: "12 (sleep) Z 1" matches, "12 (sleep) S 1" does not.
    const auto end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
}

TEST(ChildProcess, ReportsHowTheProgramEndedAndReapsIt)
{
    const struct
    {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        End end;
        // The exit status, the signal number or the errno value, depending on end.
        int value;
    } cases[] = {
        {"exit 0", "/bin/true", {}, End::Exited, 0},
        {"exit 3", "/bin/sh", {"-c", "exit 3"}, End::Exited, 3},
        {"arguments as given, no shell between",
         "/bin/sh",
         {"-c", R"([ "$0" = 'a b' ] && [ "$1" = '$c;*' ] && [ $# = 1 ])", "a b", "$c;*"},
         End::Exited,
         0},
        {"a signal", "/bin/sh", {"-c", "kill -KILL $$"}, End::Signalled, SIGKILL},
        {"no such program", "/nonexistent/program", {}, End::Failed, ENOENT},
        {"no search of PATH", "true", {}, End::Failed, ENOENT},
    };
    for (const auto& c : cases) {
        const auto result = run(c.program, c.arguments);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_EQ(result.value, c.value) << c.name;
        EXPECT_TRUE(noChildLeft()) << c.name;
    }
}

TEST(ChildProcess, AtTheDeadlineKillsItsWholeGroup)
{
    const std::string grandchildPidFile = testing::TempDir() + "childprocess-" + std::to_string(getpid());
    const auto start = Clock::now();
    // The shell waits for its background sleep, so both are alive at the deadline. The sleep is no
    // child of this process, so killing the shell alone would leave it running.
    const auto result = platform::runChildProcess(
        "/bin/sh", {"-c", R"(sleep 1000 & echo $! > "$0"; wait)", grandchildPidFile}, start + 1s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(result.end, End::TimedOut);
    // Not killed early, and the five seconds on top leave room for killing and reaping.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 6s);
    EXPECT_TRUE(noChildLeft());

    const std::string text = testsupport::readText(grandchildPidFile);
    unlink(grandchildPidFile.c_str());
    // Empty text gives 0, which must stop the test here: there is no /proc/0, so processGone would
    // call it gone.
    const pid_t grandchild = static_cast<pid_t>(std::atoi(text.c_str()));
    ASSERT_GT(grandchild, 0) << "the shell wrote no pid";
    // Whoever inherits the grandchild reaps it in its own time, so its end is polled for.
    EXPECT_TRUE(testsupport::waitUntil([&] { return processGone(grandchild); }, 5s));
}

TEST(ChildProcess, TerminatedWorkerKillsAndReapsItsChild)
{
    platform::WorkerThread worker([] {
        // Neither the sleep nor the deadline ends within the test, which leaves terminate() as the
        // only way out.
        platform::runChildProcess("/bin/sleep", {"1000"}, Clock::now() + 1h);
        return 0u;
    });
    worker.resume();
    // 0 means that a child exists and still runs; before the start the call fails. Terminating any
    // earlier could end the worker before it has a child to clean up.
    ASSERT_TRUE(testsupport::waitUntil([] { return waitpid(-1, nullptr, WNOHANG) == 0; }, 5s))
        << "the child never started";
    worker.terminate(2);
    EXPECT_TRUE(worker.wait(5s));
    // The function would have returned 0, so 2 shows the forced end.
    EXPECT_EQ(worker.exitCode(), 2u);
    EXPECT_TRUE(noChildLeft());
}

TEST(ChildProcess, HandsOnlyStandardDescriptorsWithInputFromDevNull)
{
    // Descriptors without O_CLOEXEC, as another thread may open them at any moment.
    const int low = dup(2);
    // Takes the first free descriptor from 200 up, while dup takes the lowest free one, so closing
    // just a low range would not pass.
    const int high = fcntl(2, F_DUPFD, 200);
    ASSERT_GE(low, 0);
    ASSERT_GE(high, 200);
    for (const int fd : {low, high}) {
        // Run without a shell, which might open descriptors of its own; test exits with 0 when the
        // path does not exist.
        const auto result = run("/usr/bin/test", {"!", "-e", "/proc/self/fd/" + std::to_string(fd)});
        EXPECT_EQ(result.end, End::Exited) << fd;
        EXPECT_EQ(result.value, 0) << "descriptor " << fd << " reached the child";
    }
    close(low);
    close(high);

    // $$ stays the shell's pid inside the substitution, so readlink looks at the shell's input and
    // not its own. The script contains )" and so needs the longer raw string delimiter.
    const auto input = run("/bin/sh", {"-c", R"sh([ "$(readlink /proc/$$/fd/0)" = /dev/null ])sh"});
    EXPECT_EQ(input.end, End::Exited);
    EXPECT_EQ(input.value, 0) << "standard input is not /dev/null";
    for (const int fd : {1, 2}) {
        const std::string ours = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
        // -ef follows both links and compares device and inode, so it holds when both descriptors
        // lead to the same file.
        const auto result = run("/usr/bin/test", {"/proc/self/fd/" + std::to_string(fd), "-ef", ours});
        EXPECT_EQ(result.value, 0) << "descriptor " << fd << " is not ours";
    }
}

// The program that runs it blocks SIGTERM, SIGINT and SIGHUP in every thread and may ignore others.
TEST(ChildProcess, StartsWithNoSignalBlockedOrIgnored)
{
    sigset_t taken;
    sigemptyset(&taken);
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&taken, number);
    sigset_t previousMask;
    // A blocked mask and an ignored signal both survive fork and exec, so the child would inherit
    // them unless they are reset.
    pthread_sigmask(SIG_BLOCK, &taken, &previousMask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe = {};
    sigaction(SIGPIPE, &ignore, &previousPipe);

    const auto blocked = run("/bin/grep", {"-Eq", "^SigBlk:[[:space:]]+0+$", "/proc/self/status"});
    // A shell keeps a signal ignored that was ignored when it started, and a blocked one stays pending:
    // each ends the shell only when unblocked and at its default action.
    const auto terminated = run("/bin/sh", {"-c", "kill -TERM $$; exit 0"});
    // Were SIGPIPE still ignored, the shell would go on to exit 0 and the result would be Exited.
    const auto broken = run("/bin/sh", {"-c", "kill -PIPE $$; exit 0"});

    // Put back before the checks, since the later tests run in this same process and thread.
    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(blocked.value, 0) << "signals blocked in the child";
    EXPECT_EQ(terminated.end, End::Signalled);
    EXPECT_EQ(terminated.value, SIGTERM);
    EXPECT_EQ(broken.end, End::Signalled);
    EXPECT_EQ(broken.value, SIGPIPE);
}

} // namespace
