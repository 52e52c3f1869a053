/*
 * Tests the simulated board from the inside out: first the firmware's state machine, then the
 * settings file, the running board behind its pipes, the control commands, and last the built
 * program driven from a shell. The firmware tests pass the time into the calls that depend on it,
 * so they compare deadlines exactly and never sleep. The tests of a running board send 64-byte
 * reports through a client handle and then look at the board's accessors, its status reports or
 * its event lines. Settings files live in the fixture's own directory, which is how a second board
 * in the same test finds what the first one saved.
 */
#include "tests/support/childprocess.h"
#include "board/controlserver.h"
#include "board/eeprom.h"
#include "board/firmware.h"
#include "platform/os/pipehandle.h"
#include "board/simulatedboard.h"
#include "tests/support/tempruntimedir.h"
#include "platform/os/registrylayout.h"
#include "protocol/pipes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using board::Clock;
using board::Firmware;
using board::Settings;

// Fixed rather than taken from the clock, so deadlines can be compared for equality. The hour
// keeps it apart from a default-constructed time point.
const Clock::time_point T0 = Clock::time_point{} + 1h;

// The defaults make a RUN of 1000 ms that the firmware accepts, so a test names only what it
// varies. Designated initializers must follow the order of declaration here, so moving a field
// breaks callers.
struct CommandFields
{
    std::uint32_t word = protocol::WD_CMD_RUN;
    std::int32_t timeoutMs = 1000;
    // Signed here but unsigned in Settings: -1 arrives there as 0xFFFFFFFF.
    std::int32_t powerUpMs = 60000;
    // In the order start on launch, minimize on launch, start on power-up, as command() stores
    // them.
    std::uint8_t options[3] = {0x00, 0x00, 0x00};
    std::uint8_t outputs = 0;
    // With 0 here instead, the firmware is expected to ignore the whole report, outputs and
    // settings included.
    std::uint8_t byte42 = protocol::Byte42Value;
};

protocol::Report command(const CommandFields& fields)
{
    // Zeroed first, so bytes that no field covers are equal in two reports and whole reports can
    // be compared with ==.
    protocol::Report bytes{};
    protocol::storeCommandWord(bytes.data(), fields.word);
    protocol::storeTimeout(bytes.data(), fields.timeoutMs);
    protocol::storeTimeoutPowerUp(bytes.data(), fields.powerUpMs);
    bytes[protocol::StartOnLaunchOffset] = fields.options[0];
    bytes[protocol::MinimizeOnLaunchOffset] = fields.options[1];
    bytes[protocol::StartOnPowerUpOffset] = fields.options[2];
    bytes[protocol::OutputsOffset] = fields.outputs;
    bytes[protocol::Byte42Offset] = fields.byte42;
    return bytes;
}

// The report still carries the other defaults: power-up 60000, options 00 and outputs 0. Accepting
// it therefore also replaces settings and outputs that an earlier command set.
protocol::Report run(std::int32_t timeoutMs)
{
    return command({.word = protocol::WD_CMD_RUN, .timeoutMs = timeoutMs});
}

// The fields not set here, the run timeout and the launch options, keep the defaults of Settings.
Settings startOnPowerUp(std::uint32_t powerUpMs)
{
    Settings settings;
    settings.powerUpTimeoutMs = powerUpMs;
    settings.startOnPowerUp = protocol::OptionSet;
    return settings;
}

// Byte i lands in bits 8*i and up, so the bytes EE 02 give 0x02EE, which is 750. A size above 4
// would shift past the 32 bits, and offset + size must stay within the report.
std::uint32_t loadLittleEndian(const protocol::Report& bytes, std::size_t offset, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}

// 0x01 and 0xFE are there to show that neither a non-zero byte nor one close to 0xFF is enough to
// arm.
TEST(Firmware, PowerUpArmsOnlyWhenTheOptionByteIsExactlyFF)
{
    const struct
    {
        std::uint8_t option;
        bool armed;
    } cases[] = {{0x00, false}, {0x01, false}, {0xFE, false}, {0xFF, true}};
    for (const auto& c : cases) {
        Settings settings;
        settings.powerUpTimeoutMs = 90000;
        settings.startOnPowerUp = c.option;
        Firmware firmware(settings, {}, T0);
        EXPECT_EQ(firmware.armed(), c.armed) << int(c.option);
        // A disarmed board has no deadline to count down to, and reports zero time left.
        EXPECT_EQ(firmware.timeLeft(T0), c.armed ? 90000ms : 0ms) << int(c.option);
        EXPECT_EQ(firmware.outputs(), 0);
    }
}

// Each RUN sets a new deadline from its own arrival and timeout; nothing of the old one is added.
// The last arrives at 950 ms with 5000 ms, hence 5950 ms.
TEST(Firmware, RunArmsAndRearmsWithTheTimeoutOfItsReport)
{
    Firmware firmware({}, {}, T0);
    EXPECT_FALSE(firmware.armed());
    (void)firmware.acceptCommand(run(1000), T0);
    EXPECT_EQ(firmware.deadline(), T0 + 1000ms);
    (void)firmware.acceptCommand(run(1000), T0 + 900ms);
    EXPECT_EQ(firmware.deadline(), T0 + 1900ms);
    (void)firmware.acceptCommand(run(5000), T0 + 950ms);
    EXPECT_EQ(firmware.deadline(), T0 + 5950ms);
    // tick() returns how many resets happened during the call. The deadline itself already counts
    // as run out: nothing at 5949 ms, one reset at 5950 ms.
    EXPECT_EQ(firmware.tick(T0 + 5949ms), 0u);
    EXPECT_EQ(firmware.resetCount(), 0u);
    EXPECT_EQ(firmware.tick(T0 + 5950ms), 1u);
    EXPECT_EQ(firmware.resetCount(), 1u);
}

// An overdue deadline has to be settled before the report is applied. The second RUN comes 500 ms
// late, so it cannot save the first countdown: the reset is recorded at the deadline, T0 + 1000
// ms, not at the arrival.
TEST(Firmware, RunAfterTheDeadlineComesTooLate)
{
    Firmware firmware({}, {}, T0);
    (void)firmware.acceptCommand(run(1000), T0);
    (void)firmware.acceptCommand(run(1000), T0 + 1500ms); // no tick in between
    ASSERT_EQ(firmware.resetTimes().size(), 1u);
    EXPECT_EQ(firmware.resetTimes().front(), T0 + 1000ms);
    EXPECT_EQ(firmware.deadline(), T0 + 2500ms); // and the RUN counts for the new power-up
}

TEST(Firmware, StopDisarmsAndOtherWordsLeaveTheWatchdogAlone)
{
    // None of these words is RUN or STOP. On a disarmed board they must not arm it, and halfway
    // through a countdown they must not move the deadline, although the report carries a timeout
    // of 5000.
    for (std::uint32_t word : {0u, 0x8000AACDu, 0x12345678u}) {
        Firmware firmware({}, {}, T0);
        (void)firmware.acceptCommand(command({.word = word}), T0);
        EXPECT_FALSE(firmware.armed()) << word;
        (void)firmware.acceptCommand(run(1000), T0);
        (void)firmware.acceptCommand(command({.word = word, .timeoutMs = 5000}), T0 + 500ms);
        EXPECT_EQ(firmware.deadline(), T0 + 1000ms) << word;
    }
    Firmware firmware({}, {}, T0);
    (void)firmware.acceptCommand(run(1000), T0);
    (void)firmware.acceptCommand(command({.word = protocol::WD_CMD_STOP}), T0 + 500ms);
    EXPECT_FALSE(firmware.armed());
    // A deadline left behind by STOP would show up here as a reset.
    EXPECT_EQ(firmware.tick(T0 + 1h), 0u);
}

TEST(Firmware, ExpiryIsAResetAfterWhichTheBoardPowersUp)
{
    // Without start-on-power-up: disarmed, outputs off.
    Firmware plain({}, {}, T0);
    (void)plain.acceptCommand(command({.outputs = 0x81}), T0);
    EXPECT_EQ(plain.outputs(), 0x81);
    // Four seconds past the deadline there is still just one reset, because the board comes up
    // disarmed and starts no new countdown.
    EXPECT_EQ(plain.tick(T0 + 5s), 1u);
    EXPECT_FALSE(plain.armed());
    EXPECT_EQ(plain.outputs(), 0);
    EXPECT_EQ(plain.tick(T0 + 1h), 0u);

    // With it: the power-up countdown starts at the reset, and runs out in its turn.
    Firmware powered({}, {}, T0);
    (void)powered.acceptCommand(command({.powerUpMs = 60000, .options = {0, 0, 0xFF}, .outputs = 0x01}), T0);
    EXPECT_EQ(powered.tick(T0 + 1000ms), 1u);
    // Counted from the reset, not from the command: 1000 ms + 60000 ms.
    EXPECT_EQ(powered.deadline(), T0 + 61000ms);
    EXPECT_EQ(powered.outputs(), 0);
    EXPECT_EQ(powered.tick(T0 + 61000ms), 1u);
    // The option outlives a reset, so the board arms again each time it powers up, and resets
    // until a command stops it.
    EXPECT_EQ(powered.resetTimes(), (std::deque{T0 + 1000ms, T0 + 61000ms}));
}

// A timeout of zero is treated as 1 ms, giving resets at T0 + 1 ms, T0 + 2 ms and so on: ten by T0
// + 10 ms. With a true period of zero no number of resets would ever reach that time.
TEST(Firmware, ZeroTimeoutsRunOutOnceAMillisecond)
{
    Firmware firmware(startOnPowerUp(0), {}, T0);
    EXPECT_EQ(firmware.deadline(), T0 + 1ms);
    EXPECT_EQ(firmware.tick(T0 + 10ms), 10u);
    EXPECT_EQ(firmware.resetTimes().back(), T0 + 10ms);
}

TEST(Firmware, ReportsWithoutByte42AreNotActedOn)
{
    Firmware firmware({}, {}, T0);
    // Kept for comparison, since a refused report must leave the settings as they were, not merely
    // return false.
    const Settings before = firmware.settings();
    EXPECT_FALSE(firmware.acceptCommand(
        command({.timeoutMs = 2000, .options = {0xFF, 0xFF, 0xFF}, .outputs = 0xFF, .byte42 = 0}), T0));
    EXPECT_FALSE(firmware.armed());
    EXPECT_EQ(firmware.outputs(), 0);
    EXPECT_EQ(firmware.settings(), before);
}

// acceptCommand() returns true only when the settings differ from those held. The word here is 0,
// so settings are taken even from a report that neither runs nor stops the watchdog.
TEST(Firmware, SettingsAreTakenAsTheyComeAndReportedOnlyWhenChanged)
{
    Firmware firmware({}, {}, T0);
    const auto changed =
        command({.word = 0, .timeoutMs = 65535, .powerUpMs = -1, .options = {0xFF, 0x01, 0x00}});
    EXPECT_TRUE(firmware.acceptCommand(changed, T0));
    // The option bytes stay raw: 0x01 is kept as 0x01, not turned into on or off.
    EXPECT_EQ(firmware.settings(), (Settings{65535, 0xFFFFFFFF, 0xFF, 0x01, 0x00}));
    EXPECT_FALSE(firmware.acceptCommand(changed, T0 + 150ms));
    // Outputs are not part of Settings, so this report changes them and still returns false.
    auto outputsOnly = changed;
    outputsOnly[protocol::OutputsOffset] = 0x42;
    EXPECT_FALSE(firmware.acceptCommand(outputsOnly, T0 + 300ms));
    EXPECT_EQ(firmware.outputs(), 0x42);
}

TEST(Firmware, StatusReportCarriesSettingsSerialInputsAndWatchdogState)
{
    Settings settings;
    settings.timeoutMs = 60000;
    settings.powerUpTimeoutMs = 600000;
    settings.startOnLaunch = 0xFF;
    settings.minimizeOnLaunch = 0x01;
    Firmware firmware(settings, {1, 2, 3, 200}, T0);
    firmware.setInputs(0x8001);

    auto status = firmware.statusReport(T0);
    EXPECT_EQ(protocol::timeout(status.data()), 60000);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 600000);
    EXPECT_EQ(status[protocol::StartOnLaunchOffset], 0xFF);
    EXPECT_EQ(status[protocol::MinimizeOnLaunchOffset], 0x01);
    EXPECT_EQ(status[protocol::StartOnPowerUpOffset], 0x00);
    EXPECT_EQ(protocol::serial(status.data()), (std::array<std::uint8_t, 4>{1, 2, 3, 200}));
    // The inputs go out low byte first: 0x8001 becomes 0x01 and then 0x80.
    EXPECT_EQ(status[29], 0x01);
    EXPECT_EQ(status[30], 0x80);
    EXPECT_EQ(status[board::WatchdogStateOffset], board::WatchdogDisarmed);
    EXPECT_EQ(loadLittleEndian(status, board::TimeLeftOffset, 4), 0u);

    (void)firmware.acceptCommand(run(1000), T0);
    // Lets the first RUN expire, which makes the reset counted below. The second RUN, at 3000 ms,
    // then has 250 of its 1000 ms behind it when the report is taken, leaving 750.
    firmware.tick(T0 + 2000ms);
    (void)firmware.acceptCommand(run(1000), T0 + 3000ms);
    status = firmware.statusReport(T0 + 3250ms);
    EXPECT_EQ(status[board::WatchdogStateOffset], board::WatchdogArmed);
    EXPECT_EQ(loadLittleEndian(status, board::TimeLeftOffset, 4), 750u);
    EXPECT_EQ(loadLittleEndian(status, board::ResetCountOffset, 2), 1u);
    // Only the fields above and the board's own bytes are non-zero.
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 26u, 27u, 28u, 31u, 40u, 41u, 42u, 63u})
        EXPECT_EQ(status[i], 0) << i;
}

// At one reset a millisecond, 70000 ms give 70000 resets. The firmware counts them in full, but
// the report has two bytes for them and must stay at 0xFFFF; wrapping would show 4464.
TEST(Firmware, ResetCountInTheStatusReportStopsAtItsLargestValue)
{
    Firmware firmware(startOnPowerUp(0), {}, T0);
    firmware.tick(T0 + 70000ms);
    EXPECT_EQ(firmware.resetCount(), 70000u);
    // The list of times is capped separately from the count, so a long run does not grow it
    // without end.
    EXPECT_EQ(firmware.resetTimes().size(), Firmware::ResetHistory);
    EXPECT_EQ(loadLittleEndian(firmware.statusReport(T0 + 70000ms), board::ResetCountOffset, 2), 0xFFFFu);
}

class Eeprom : public ::testing::Test
{
protected:
    std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }
    // Opening the stream empties an existing file, so the cases of a table can share one path. It
    // makes no directories.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    testsupport::TempRuntimeDir m_dir;
};

TEST_F(Eeprom, SavedSettingsLoadBackAndTheFileIsReplacedWhole)
{
    const std::string path = file("state/tolvane-board/board0.eeprom"); // directories made on the way
    const Settings settings{1234, 600000, 0xFF, 0x00, 0x7E};
    std::string error;
    ASSERT_TRUE(board::saveSettings(path, settings, &error)) << error;
    // The second save meets a file that exists already, which the first did not, and must replace
    // it.
    ASSERT_TRUE(board::saveSettings(path, settings, &error)) << error;
    // Filled beforehand to show that a successful load clears the text instead of leaving an old
    // reason in it.
    std::string problem = "stale";
    EXPECT_EQ(board::loadSettings(path, &problem), settings);
    EXPECT_EQ(problem, "");
    const auto directory = std::filesystem::path(path).parent_path();
    // One entry means that the settings file is alone, with nothing left over from either save.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1) << "temporary files left";
}

TEST_F(Eeprom, MissingFileGivesFactoryDefaultsQuietly)
{
    std::string problem;
    const Settings settings = board::loadSettings(file("none.eeprom"), &problem);
    // The defaults are spelled out in numbers, so changing them in Settings fails here, while the
    // damaged-file test, which compares with Settings{}, would still pass.
    EXPECT_EQ(settings, (Settings{10000, 120000, 0, 0, 0}));
    EXPECT_EQ(problem, "");
}

TEST_F(Eeprom, DamagedFileGivesDefaultsWithAReason)
{
    const std::string good = board::formatSettings({1000, 60000, 0xFF, 0, 0});
    // Swaps one piece of the valid text, so each case is wrong in a single way. The piece must
    // occur in it: otherwise find() gives npos and replace() throws.
    auto replace = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        return text.replace(text.find(from), from.size(), to);
    };
    // The numbers sit just outside their ranges: 65536 is one above the largest run timeout,
    // 4294967296 one above what 32 bits hold. 255 equals 0xFF but is refused for its form. The
    // 5000 line ends carry no bad entry, so only the size can be the reason.
    const struct
    {
        // A std::string because one case begins with a zero byte, where a C string would end.
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "first line"},
        {std::string("\x00\x01\x02", 3), "first line"},
        {replace("eeprom=1", "eeprom=2"), "first line"},
        {replace("timeout=1000", "timeout=65536"), "bad value"},
        {replace("timeout=1000", "timeout=-1"), "bad value"},
        {replace("timeout=1000", "timeout= 1000"), "bad value"},
        {replace("powerup=60000", "powerup=4294967296"), "bad value"},
        {replace("start-on-launch=0xFF", "start-on-launch=0x1FF"), "bad value"},
        {replace("start-on-launch=0xFF", "start-on-launch=255"), "bad value"},
        {replace("timeout=1000\n", ""), "'timeout' is missing"},
        {good + "timeout=1000\n", "given twice"},
        {good + "colour=blue\n", "unknown key"},
        {good + "junk\n", "no key=value"},
        {good + std::string(5000, '\n'), "larger"},
    };
    // Even one bad line must yield the full defaults, never a mix of read and default values. The
    // reason also has to name the file.
    for (const auto& c : cases) {
        const std::string path = file("damaged.eeprom");
        write(path, c.text);
        std::string problem;
        EXPECT_EQ(board::loadSettings(path, &problem), Settings{}) << c.text;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
    }
    // On Linux a directory can be opened for reading and fails only at the read, so this takes
    // another path than a missing file.
    std::string problem;
    EXPECT_EQ(board::loadSettings(m_dir.path(), &problem), Settings{}); // a directory
    EXPECT_NE(problem, "");
}

// A regular file stands where the directory should be, so the parent of board0.eeprom cannot be
// created.
TEST_F(Eeprom, SaveFailsWithAReasonWhenTheDirectoryCannotBeMade)
{
    write(file("plain"), "a file, not a directory");
    std::string error;
    EXPECT_FALSE(board::saveSettings(file("plain/board0.eeprom"), {}, &error));
    EXPECT_NE(error.find("plain"), std::string::npos) << error;
}

// Sets an environment variable for the life of the object, or unsets it for a null value.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        // The value is copied because setenv() may invalidate the pointer that getenv() gave.
        if (const char* old = std::getenv(name))
            m_old = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string.
    ~ScopedEnvironment() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* m_name;
    // Empty means that the variable was not set, which differs from being set to an empty string.
    std::optional<std::string> m_old;
};

TEST(EepromPath, FollowsXdgStateHomeElseHome)
{
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(board::defaultEepromPath("b1"), "/state/tolvane-board/b1.eeprom");
    }
    // Unset, empty and relative values all lead back to HOME. The cast is needed because the
    // elements of a braced list must share one type, and nullptr has its own.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/state"}) {
        ScopedEnvironment state("XDG_STATE_HOME", ignored);
        EXPECT_EQ(board::defaultEepromPath("b1"), "/home/someone/.local/state/tolvane-board/b1.eeprom");
    }
}

// Collects the board's event lines from whichever thread reports them.
class EventLog
{
public:
    std::function<void(const std::string&)> handler()
    {
        // The function holds a pointer to this log, so the log must outlive any board it is given
        // to.
        return [this](const std::string& event) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        };
    }
    // Matches a part of a line, so tests need not know the whole wording.
    bool contains(const std::string& text) const
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_events.begin(), m_events.end(),
                           [&](const std::string& event) { return event.find(text) != std::string::npos; });
    }

private:
    // Mutable so that the const contains() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// One client handle on one of the board's pipes, closed with the object. Copying is off because
// two owners would close the same handle twice. A failed open is not reported by the constructor,
// so ask open().
class Pipe
{
public:
    Pipe(const std::string& devicePath, const char* pipe)
        : m_handle(platform::createFile((devicePath + "/" + pipe).c_str()))
    {
    }
    ~Pipe() { platform::closeHandle(m_handle); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const { return platform::isOpen(m_handle); }
    // Returns the count of bytes taken and drops the result of the call itself; callers compare
    // the count with 64 to see that the whole report went through.
    std::uint32_t write(const protocol::Report& bytes)
    {
        std::uint32_t taken = 0;
        platform::writeFile(m_handle, bytes.data(), protocol::ReportSize, &taken);
        return taken;
    }
    std::uint32_t read(protocol::Report* bytes)
    {
        std::uint32_t got = 0;
        platform::readFile(m_handle, bytes->data(), protocol::ReportSize, &got);
        return got;
    }

private:
    platform::Handle m_handle;
};

class Board : public ::testing::Test
{
protected:
    // The settings path follows from the instance name, so boards started one after the other
    // under the same name share their settings.
    board::BoardOptions options(const std::string& instance = "board0")
    {
        board::BoardOptions options;
        options.instance = instance;
        options.eepromPath = m_dir.path() + "/" + instance + ".eeprom";
        options.onEvent = m_events.handler();
        return options;
    }
    // Uses EXPECT because the ASSERT macros need a function that returns nothing. After a failed
    // start the test is marked as failed but goes on with a board that is not running.
    std::unique_ptr<board::SimulatedBoard> startBoard(board::BoardOptions boardOptions)
    {
        auto started = std::make_unique<board::SimulatedBoard>(std::move(boardOptions));
        std::string error;
        EXPECT_TRUE(started->start(&error)) << error;
        return started;
    }

    testsupport::TempRuntimeDir m_dir;
    // As a member of the fixture it outlives the boards, which are locals of the test bodies and
    // may report until they are destroyed.
    EventLog m_events;
};

TEST_F(Board, WatchdogLeftWithoutRunResetsTheComputerOnItsOwn)
{
    auto simulated = startBoard(options());
    Pipe write(simulated->devicePath(), protocol::WritePipeName);
    ASSERT_TRUE(write.open());
    // Taken before the write, so the countdown cannot have begun earlier and the lower bound of 50
    // ms holds however slow the machine is.
    const auto sent = Clock::now();
    ASSERT_EQ(write.write(command({.timeoutMs = 50, .outputs = 0x80})), 64u);
    // Nobody feeds it: the board's own timer must notice the deadline, and not before it.
    ASSERT_TRUE(simulated->waitUntil([](const auto& status) { return status.watchdog.resets == 1; }, 5s));
    EXPECT_GE(Clock::now() - sent, 50ms);
    const auto watchdog = simulated->watchdog();
    EXPECT_FALSE(watchdog.armed);
    EXPECT_EQ(watchdog.left, 0ms);
    EXPECT_EQ(simulated->outputs(), 0);
    // Polled, because the status can show the reset before the event lines have reached the log.
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_events.contains("armed: 50 ms"); }, 5s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_events.contains("RESET"); }, 5s));
}

TEST_F(Board, SettingsSurviveARestartOfTheBoard)
{
    // A STOP, so the settings change without leaving a watchdog running.
    const auto changed = command(
        {.word = protocol::WD_CMD_STOP, .timeoutMs = 4321, .powerUpMs = 654321, .options = {0xFF, 0xFF, 0x00}});
    {
        // The inner scope ends the first board before the second starts, since two cannot hold the
        // same instance name.
        auto first = startBoard(options());
        Pipe write(first->devicePath(), protocol::WritePipeName);
        ASSERT_EQ(write.write(changed), 64u);
        // The count returned by write() does not tell that the file is written; the event line
        // does, so the board is ended only after it.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return m_events.contains("settings timeout=4321 powerup=654321 options=FF,FF,00 saved"); },
            5s));
    }
    auto second = startBoard(options());
    Pipe read(second->devicePath(), protocol::ReadPipeName);
    protocol::Report status{};
    ASSERT_EQ(read.read(&status), 64u);
    EXPECT_EQ(protocol::timeout(status.data()), 4321);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 654321);
    EXPECT_TRUE(protocol::option(status.data(), protocol::StartOnLaunchOffset));
    EXPECT_TRUE(protocol::option(status.data(), protocol::MinimizeOnLaunchOffset));
    EXPECT_FALSE(protocol::option(status.data(), protocol::StartOnPowerUpOffset));
}

TEST_F(Board, StartOnPowerUpArmsAtTheStartOfTheNextRun)
{
    std::string error;
    // Written before any board exists, so the options can only come from the file when the board
    // starts.
    ASSERT_TRUE(board::saveSettings(options().eepromPath, startOnPowerUp(600000), &error)) << error;
    auto simulated = startBoard(options());
    const auto watchdog = simulated->watchdog();
    EXPECT_TRUE(watchdog.armed);
    // Ten of the 600 seconds are left as slack for a slow start.
    EXPECT_GT(watchdog.left, 590s);
}

TEST_F(Board, ServesEveryClientAndKeepsTheLatestReportsInOrder)
{
    auto simulated = startBoard([&] {
        auto boardOptions = options();
        boardOptions.recordLimit = 3;
        return boardOptions;
    }());
    Pipe firstWrite(simulated->devicePath(), protocol::WritePipeName);
    Pipe secondWrite(simulated->devicePath(), protocol::WritePipeName);
    Pipe firstRead(simulated->devicePath(), protocol::ReadPipeName);
    Pipe secondRead(simulated->devicePath(), protocol::ReadPipeName);
    protocol::Report status{};
    for (std::uint8_t i = 1; i <= 5; ++i) {
        // Odd reports go through the first writer and are followed by a read on the second reader,
        // even ones the other way round, so all four handles are used while the others stay open.
        ASSERT_EQ((i % 2 ? firstWrite : secondWrite).write(command({.outputs = i})), 64u);
        ASSERT_EQ((i % 2 ? secondRead : firstRead).read(&status), 64u);
    }
    // Counts commands received, not kept: five arrived although the limit keeps three. A timeout
    // of zero suffices because they are in already.
    EXPECT_TRUE(simulated->waitForCommands(5, 0ms));
    EXPECT_FALSE(simulated->waitForCommands(6, 20ms));
    const auto kept = simulated->commands();
    ASSERT_EQ(kept.size(), 3u);
    // Reports 1 and 2 were dropped, so index 0 holds outputs 3 and index 2 holds outputs 5.
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].bytes, command({.outputs = static_cast<std::uint8_t>(i + 3)}));
    EXPECT_LE(kept[0].arrival, kept[1].arrival);
    EXPECT_LE(kept[1].arrival, kept[2].arrival);
    // With a count, commands() gives the newest records, not the oldest.
    EXPECT_EQ(simulated->commands(1).at(0).bytes, kept[2].bytes);
    EXPECT_EQ(simulated->status().reads, 5u);
}

TEST_F(Board, UnplugWithdrawsTheInterfaceAndPlugBringsItBack)
{
    auto simulated = startBoard(options());
    // Copied now because devicePath() is empty while the board is unplugged.
    const std::string path = simulated->devicePath();
    simulated->unplug();
    EXPECT_EQ(simulated->devicePath(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(Pipe(path, protocol::ReadPipeName).open());
    EXPECT_TRUE(m_events.contains("unplugged"));
    std::string error;
    ASSERT_TRUE(simulated->plug(&error)) << error;
    EXPECT_EQ(simulated->devicePath(), path);
    EXPECT_TRUE(Pipe(path, protocol::ReadPipeName).open());
    EXPECT_TRUE(simulated->plug(&error)); // plugged already
}

TEST_F(Board, TwoBoardsCannotShareAnInstanceAndPlugNeedsAStart)
{
    auto simulated = startBoard(options());
    // Constructing a second board with the same name is allowed; it is start() that refuses. Since
    // that fails, plug() finds a board that is not running.
    board::SimulatedBoard twin(options());
    std::string error;
    EXPECT_FALSE(twin.start(&error));
    EXPECT_NE(error.find("present already"), std::string::npos) << error;
    EXPECT_FALSE(twin.plug(&error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
    // The first board refuses as well, because it is started already.
    EXPECT_FALSE(simulated->start(&error));
}

TEST_F(Board, ShortTransferCountsOutsideTheReportAreRefused)
{
    board::SimulatedBoard simulated(options());
    // The accepted counts are 0 to 63, as 64 would be a complete transfer. Faults can be set
    // before start(), so this board is not started.
    for (int bad : {-1, 64, 1000}) {
        EXPECT_FALSE(simulated.setShortRead(bad));
        EXPECT_FALSE(simulated.setShortWrite(bad));
    }
    EXPECT_EQ(simulated.status().faults, board::Faults{});
}

TEST_F(Board, ControlCommandsChangeTheBoardAndAnswerOnOneLine)
{
    auto simulated = startBoard(options());
    bool quit = false;
    // All replies share one quit flag, so finding it still false after the plug command covers
    // every command before it.
    auto reply = [&](const std::string& line) { return board::controlReply(*simulated, line, &quit); };

    EXPECT_EQ(reply("inputs 8001"), "ok inputs=0x8001\n");
    EXPECT_EQ(reply("inputs 0x00ff"), "ok inputs=0x00FF\n");
    EXPECT_EQ(simulated->status().inputs, 0x00FF);
    EXPECT_EQ(reply("fault short-read 0"), "ok faults=short-read:0\n");
    // Faults add up until "fault none" clears them, and the reply lists all that are set, not just
    // the new one.
    EXPECT_EQ(reply("fault short-write 63"), "ok faults=short-read:0,short-write:63\n");
    EXPECT_EQ(reply("fault hang-read"), "ok faults=short-read:0,short-write:63,hang-read\n");
    EXPECT_EQ(reply("  fault   hang-write  "),
              "ok faults=short-read:0,short-write:63,hang-read,hang-write\n");
    EXPECT_EQ(reply("fault none"), "ok faults=none\n");
    EXPECT_EQ(reply("unplug"), "ok unplugged\n");
    EXPECT_EQ(simulated->status().plugged, false);
    const std::string plugged = reply("plug");
    EXPECT_EQ(plugged, "ok plugged " + simulated->devicePath() + "\n");
    EXPECT_FALSE(quit);
    EXPECT_EQ(reply("quit"), "ok quitting\n");
    EXPECT_TRUE(quit);

    // The board still answers after "quit": the command only sets the flag, and ending is left to
    // the caller.
    const std::string status = reply("status");
    // Searched for piece by piece, so the test does not fix what stands between them. The inputs
    // have outlived the cleared faults and the unplugging.
    for (const char* field :
         {"ok armed=0 left_ms=0 resets=0 inputs=0x00FF outputs=0x00 commands=0 last=none",
          " timeout=10000 powerup=120000 options=00,00,00 serial=1.0.3.17", " plugged=1", " faults=none\n"})
        EXPECT_NE(status.find(field), std::string::npos) << field << " in " << status;
}

TEST_F(Board, ControlRefusesBadCommandsWithAReason)
{
    board::SimulatedBoard simulated(options());
    const struct
    {
        const char* line;
        const char* reason;
    } cases[] = {
        {"", "empty command"},
        {"reboot", "unknown command 'reboot'"},
        {"status now", "no argument"},
        {"inputs", "hexadecimal"},
        {"inputs 10000", "hexadecimal"},
        {"inputs -1", "hexadecimal"},
        {"inputs 0x", "hexadecimal"},
        {"inputs 12g4", "hexadecimal"},
        {"inputs 1 2", "hexadecimal"},
        {"fault", "one of"},
        {"fault melt", "one of"},
        {"fault short-read", "0 to 63"},
        {"fault short-read 64", "0 to 63"},
        {"fault short-write -1", "0 to 63"},
        {"fault short-write +5", "0 to 63"},
        {"fault short-read 1 2", "0 to 63"},
        {"fault hang-read 3", "no count"},
        {"unplug now", "no argument"},
        {"commands x", "whole number"},
        {"commands 1 2", "whole number"},
    };
    // A reply must be a single line: one line end, and that at its close.
    for (const auto& c : cases) {
        bool quit = false;
        const std::string reply = board::controlReply(simulated, c.line, &quit);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << c.line << ": " << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << c.line << ": " << reply;
        EXPECT_EQ(reply.back(), '\n');
        EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 1) << reply;
        EXPECT_FALSE(quit);
    }
    EXPECT_EQ(simulated.status().faults, board::Faults{});
    EXPECT_EQ(simulated.status().inputs, 0);
}

TEST_F(Board, ControlListsCommandReportsWithTheirArrivalTimes)
{
    auto simulated = startBoard(options());
    Pipe write(simulated->devicePath(), protocol::WritePipeName);
    ASSERT_EQ(write.write(run(1000)), 64u);
    ASSERT_EQ(write.write(command({.word = protocol::WD_CMD_STOP, .outputs = 0xA5})), 64u);
    bool quit = false;
    const std::string reply = board::controlReply(*simulated, "commands 1", &quit);
    const auto latest = simulated->commands(1).at(0);
    // The listing gives the arrival as nanoseconds since the clock's epoch, so the expected text
    // is built from the record itself.
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(latest.arrival.time_since_epoch()).count();
    std::string hex;
    for (std::uint8_t byte : latest.bytes) {
        // Two digits and the terminating zero that snprintf() writes.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    // The STOP word, low byte first: ff bb 00 80 stands for 0x8000BBFF.
    EXPECT_EQ(hex.substr(0, 8), "ffbb0080");
    EXPECT_EQ(reply, std::to_string(nanoseconds) + " " + hex + "\nok 1 of 2\n");
    const std::string all = board::controlReply(*simulated, "commands", &quit);
    // One line for each of the two commands and the closing "ok" line.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
}

// Runs the program through the shell and gives its standard output and exit code.
std::pair<std::string, int> runCommand(const std::string& commandLine)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::string output;
    char buffer[256];
    // A line longer than the buffer comes in several pieces, which appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    // -1 stands for an end by signal, as it does for a shell that could not be started, so neither
    // is mistaken for an exit code.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(Board, TheProgramIsDrivenThroughItsControlSocket)
{
    const std::string program = TOLVANE_BOARD_PROGRAM;
    testsupport::ChildProcess child(
        program, {"--instance", "scripted", "--eeprom", m_dir.path() + "/e.eeprom", "--serial", "9.8.7.255"},
        {}, true);
    const std::string control = m_dir.path() + "/tolvane-board/scripted.control";
    std::string reply;
    std::string error;
    // The child needs time to create its socket, so the first command is repeated until it is
    // answered. Everything below relies on that.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return board::sendControlCommand(control, "status", &reply, &error); }, 10s))
        << error;
    const std::string ctl = program + " ctl --instance scripted ";

    EXPECT_EQ(runCommand(ctl + "inputs 8001"), std::make_pair(std::string("ok inputs=0x8001\n"), 0));
    const auto [status, code] = runCommand(ctl + "status");
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find(" inputs=0x8001 "), std::string::npos) << status;
    EXPECT_NE(status.find(" serial=9.8.7.255 "), std::string::npos) << status;
    // The exit codes tell the failures apart: 1 when the board refuses a command, 2 when no board
    // of that name answers.
    const auto [refused, refusedCode] = runCommand(ctl + "fault short-read 64");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused.rfind("error ", 0), 0u) << refused;
    EXPECT_EQ(runCommand(program + " ctl --instance nobody status 2>/dev/null").second, 2);

    // The registry shows it while it runs; a clean end withdraws it.
    const std::string devicePath =
        platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/scripted";
    // The temporary handle is closed at the end of this statement, before the program is told to
    // stop.
    EXPECT_TRUE(Pipe(devicePath, protocol::ReadPipeName).open());
    child.signal(SIGTERM);
    // Must come before the checks below, which would otherwise race with the program removing its
    // paths.
    EXPECT_EQ(child.waitForExit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(devicePath));
    EXPECT_FALSE(std::filesystem::exists(control));
}

} // namespace
