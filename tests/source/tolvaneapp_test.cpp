// SPDX-License-Identifier: MIT

#include "board/eeprom.h"
#include "board/simulatedboard.h"
#include "protocol/report.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// The pid holding the session lock, read from /proc/locks so that looking never takes the lock.
std::optional<int> lockHolder(const std::string& runtimeDir)
{
    // The lock is looked up by the inode of its file. A file that cannot be examined, as before
    // the first start, counts as a lock nobody holds.
    struct stat st;
    if (stat((runtimeDir + "/STARTMutex.lock").c_str(), &st) != 0)
        return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, device;
        int pid;
        // A line such as "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF" gives pid 1234 and device
        // "08:01:5678", whose part after the last colon is inode 5678. A waiting request has "->"
        // in the second place, so the kind test below skips it.
        fields >> id >> kind >> mode >> access >> pid >> device;
        // When the fields did not parse, device is empty: rfind gives npos, adding 1 wraps to 0,
        // and substr returns an empty string instead of throwing.
        const auto inode = device.substr(device.rfind(':') + 1);
        if (kind == "FLOCK" && access == "WRITE" && inode == std::to_string(st.st_ino))
            return pid;
    }
    return std::nullopt;
}

// The program with its standard error going to a file; env's options first (-u NAME unsets one).
ChildProcess startWithStderr(const std::string& errorFile, const std::vector<std::string>& envOptions)
{
    // The shell takes errorFile as $0 and the rest as "$@", so paths with spaces need no quoting.
    // exec replaces the shell, so the pid, signals and exit code seen through ChildProcess are
    // those of the program itself.
    std::vector<std::string> arguments{"-c", "exec env \"$@\" 2>\"$0\"", errorFile};
    arguments.insert(arguments.end(), envOptions.begin(), envOptions.end());
    // env runs the first argument that is neither an option nor an assignment, so the program has
    // to come last.
    arguments.push_back(TOLVANE_PROGRAM);
    return ChildProcess("/bin/sh", arguments);
}

class SingleInstance : public ::testing::Test
{
protected:
    // Without a board the program stays in its first message box, holding the lock.
    ChildProcess start() { return ChildProcess(TOLVANE_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"}, true); }
    // Comparing with this process's pid, and not just asking whether the lock is held, tells which
    // of several starts won it. An absent holder compares unequal to every pid.
    bool holds(const ChildProcess& process, std::chrono::milliseconds limit)
    {
        return testsupport::waitUntil([&] { return lockHolder(runtime.path()) == process.pid(); }, limit);
    }

    // Locals of a test body are destroyed before the fixture's members, so the ChildProcess
    // objects are gone before this directory object is.
    testsupport::TempRuntimeDir runtime;
};

TEST_F(SingleInstance, SecondStartEndsAtOnceAndAKilledFirstFreesTheLock)
{
    ChildProcess first = start();
    // Without this wait the second start could take the lock before the first, and the roles would
    // be swapped.
    ASSERT_TRUE(holds(first, 20s));

    const std::string errors = runtime.path() + "/second.err";
    ChildProcess second = startWithStderr(errors, {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(second.waitForExit(20s), 0);
    EXPECT_EQ(testsupport::readText(errors), "tolvane: already running in this session\n");
    EXPECT_TRUE(first.running());

    // The check after kill() does not poll, so it counts on the process having ended by the time
    // kill() returns. The kernel drops a flock lock once its last descriptor is closed.
    first.kill();
    EXPECT_EQ(lockHolder(runtime.path()), std::nullopt);
    ChildProcess third = start();
    EXPECT_TRUE(holds(third, 20s));
}

TEST_F(SingleInstance, ManyStartsAtOnceLeaveExactlyOneRunning)
{
    std::vector<ChildProcess> starts;
    for (int i = 0; i < 6; ++i)
        starts.push_back(start());
    // The wait accepts zero as well as one, so a run in which all six starts ended is caught at
    // once by the count below instead of using up the 30 seconds.
    const bool settled = testsupport::waitUntil(
        [&] { return std::count_if(starts.begin(), starts.end(), [](auto& p) { return p.running(); }) <= 1; },
        30s);
    ASSERT_TRUE(settled);
    int running = 0;
    for (auto& process : starts) {
        if (process.running()) {
            ++running;
            EXPECT_TRUE(holds(process, 20s));
        } else {
            // Already known not to be running, so a limit of zero is enough to fetch its exit
            // code.
            EXPECT_EQ(process.waitForExit(0ms), 0);
        }
    }
    EXPECT_EQ(running, 1);
}

// Without a usable display the program says so in one line and ends with 1, instead of Qt's abort.
TEST(NoDisplay, OneLineOnStandardErrorAndExitOne)
{
    testsupport::TempRuntimeDir runtime;
    // The options of env must precede its NAME=value assignments, so each row lists its -u pairs
    // first.
    const struct
    {
        std::vector<std::string> env;
        std::string line;
    } cases[] = {
        {{"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"},
         "tolvane: cannot open the display: DISPLAY is not set; is a desktop session running?\n"},
        {{"-u", "WAYLAND_DISPLAY", "DISPLAY=:99", "QT_QPA_PLATFORM=xcb"},
         "tolvane: cannot open the display \":99\"; is a desktop session running?\n"},
        // A Wayland session goes through XWayland: with no X display behind it that is the problem.
        {{"-u", "DISPLAY", "-u", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY=wayland-99"},
         "tolvane: cannot open the display: DISPLAY is not set; is a desktop session running?\n"},
    };
    for (const auto& c : cases) {
        // The cases share one file: the shell's 2> empties it at each start, so the text read back
        // belongs to the current case.
        const std::string errors = runtime.path() + "/display.err";
        ChildProcess program = startWithStderr(errors, c.env);
        EXPECT_EQ(program.waitForExit(20s), 1) << c.line; // -6 is Qt's abort
        EXPECT_EQ(testsupport::readText(errors), c.line);
    }
}

// Logout, shutdown and kill: a started watchdog is stopped before the program ends, or the board
// resets the computer after it.
class SessionEnd : public ::testing::TestWithParam<int>
{
protected:
    // Returns void because the ASSERT macros leave the function with a plain return. The settings
    // must be stored before the board is made from that path.
    void startBoard(std::uint8_t startOnLaunch)
    {
        board::BoardOptions options;
        options.eepromPath = runtime.path() + "/board.eeprom";
        board::Settings settings;
        settings.startOnLaunch = startOnLaunch;
        std::string error;
        ASSERT_TRUE(board::saveSettings(options.eepromPath, settings, &error)) << error;
        m_board = std::make_unique<board::SimulatedBoard>(options);
        ASSERT_TRUE(m_board->start(&error)) << error;
    }
    ChildProcess start() { return ChildProcess(TOLVANE_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"}, true); }
    // Gives 0 while no report has arrived, so a wait for the RUN word simply goes on until the
    // first one does.
    std::uint32_t lastWord() const
    {
        const auto commands = m_board->commands(1);
        return commands.empty() ? 0 : protocol::commandWord(commands.back().bytes.data());
    }

    testsupport::TempRuntimeDir runtime;
    std::unique_ptr<board::SimulatedBoard> m_board;
};

TEST_P(SessionEnd, WhileStartedSendsOneStopAndEndsWithZeroWithinASecond)
{
    // The stored start-on-launch option starts the watchdog, so the test needs no access to the
    // program's window.
    startBoard(protocol::OptionSet);
    ChildProcess program = start();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return m_board->watchdog().armed && lastWord() == protocol::WD_CMD_RUN; }, 20s));
    // Counted while the program is still cycling, so one more ordinary report may arrive before
    // the signal takes effect.
    const std::size_t before = m_board->commandCount();
    program.signal(GetParam());
    EXPECT_EQ(program.waitForExit(1s), 0);
    EXPECT_EQ(lastWord(), protocol::WD_CMD_STOP);
    EXPECT_FALSE(m_board->watchdog().armed);
    EXPECT_LE(m_board->commandCount() - before, 2u); // at most the cycle under way, then the stop
}

TEST_P(SessionEnd, WhileStoppedEndsAtOnceWithZero)
{
    startBoard(0);
    ChildProcess program = start();
    // The first report shows that the program is past its start-up and its worker is running, so
    // the signal does not hit a half-started program.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m_board->commandCount() > 0; }, 20s));
    program.signal(GetParam());
    EXPECT_EQ(program.waitForExit(1s), 0);
    EXPECT_FALSE(m_board->watchdog().armed);
}

// The generator names the cases TERM, INT and HUP. Test names must be unique and made of letters,
// digits and underscores, which these are.
INSTANTIATE_TEST_SUITE_P(Signals, SessionEnd, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

} // namespace
