// SPDX-License-Identifier: MIT

#include "board/eeprom.h"
#include "board/simulatedboard.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/boardcommands.h"
#include "tests/support/boardfixture.h"
#include "tests/support/childprocess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using board::Clock;
using testsupport::command;
using testsupport::Pipe;
using testsupport::startOnPowerUp;
using Board = testsupport::BoardTest;

TEST_F(Board, WatchdogLeftWithoutRunResetsTheComputerOnItsOwn)
{
    auto simulated = startBoard(options());
    Pipe write(simulated->devicePath(), protocol::WritePipeName);
    ASSERT_TRUE(write.open());
    // Taken before the write. The board's countdown starts later than this, so the 50 ms checked
    // below hold however slow the transfer is.
    const auto sent = Clock::now();
    ASSERT_EQ(write.write(command({.timeoutMs = 50, .outputs = 0x80})), 64u);
    // Nobody feeds it: the board's own timer must notice the deadline, and not before it.
    ASSERT_TRUE(simulated->waitUntil([](const auto& status) { return status.watchdog.resets == 1; }, 5s));
    EXPECT_GE(Clock::now() - sent, 50ms);
    const auto watchdog = simulated->watchdog();
    // Start-on-power-up is off in the report, so the board comes out of the reset disarmed and
    // with its outputs off.
    EXPECT_FALSE(watchdog.armed);
    EXPECT_EQ(watchdog.left, 0ms);
    EXPECT_EQ(simulated->outputs(), 0);
    // The events are waited for, since they may be written a little after the status shows the
    // reset.
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_events.contains("armed: 50 ms"); }, 5s));
    EXPECT_TRUE(testsupport::waitUntil([&] { return m_events.contains("RESET"); }, 5s));
}

TEST_F(Board, SettingsSurviveARestartOfTheBoard)
{
    // STOP keeps the watchdog from running out and resetting during the test; the settings are
    // taken all the same.
    const auto changed = command({.word = protocol::WD_CMD_STOP,
                                  .timeoutMs = 4321,
                                  .powerUpMs = 654321,
                                  .options = {0xFF, 0xFF, 0x00}});
    {
        // The block ends the first board before the second starts, because two boards cannot hold
        // the same instance at once.
        auto first = startBoard(options());
        Pipe write(first->devicePath(), protocol::WritePipeName);
        ASSERT_EQ(write.write(changed), 64u);
        // Seen while the first board still runs, so the save comes with the report and not with
        // the shutdown.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] { return m_events.contains("settings timeout=4321 powerup=654321 options=FF,FF,00 saved"); },
            5s));
    }
    // The same options lead to the same EEPROM file, the only thing the two boards have in common.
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

TEST_F(Board, AFailedSaveIsTriedAgainWithLaterReportsUntilTheFileHoldsTheSettings)
{
    // The EEPROM's folder cannot be made while a file stands in its place (root ignores permissions).
    const std::string folder = m_dir.path() + "/state";
    {
        // The stream is closed with the block, so the file is on disk before the board looks for
        // its folder.
        std::ofstream(folder) << "in the way";
    }
    auto boardOptions = options();
    boardOptions.eepromPath = folder + "/board0.eeprom";
    auto simulated = startBoard(boardOptions);
    Pipe write(simulated->devicePath(), protocol::WritePipeName);
    const auto changed = command({.word = protocol::WD_CMD_STOP, .timeoutMs = 4321, .powerUpMs = 654321});
    // The start of both event texts. " saved" must follow it directly, so the " NOT saved" event
    // does not match.
    const std::string settings = "settings timeout=4321 powerup=654321 options=00,00,00";

    ASSERT_EQ(write.write(changed), 64u); // answered as taken
    // Checked without waiting: the save is tried, and its failure noted, before the write returns.
    EXPECT_TRUE(m_events.contains(settings + " NOT saved"));
    // Repeating the settings changes nothing in the firmware, yet the board tries to save again.
    // This is the second of the two failures counted below.
    ASSERT_EQ(write.write(changed), 64u); // the same settings again: still no place for them
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    // Clearing the way does not start a save by itself; the next try comes with the next report.
    EXPECT_FALSE(m_events.contains(settings + " saved"));

    // No change of settings, but they are not in the file yet.
    ASSERT_EQ(write.write(command(
                  {.word = protocol::WD_CMD_STOP, .timeoutMs = 4321, .powerUpMs = 654321, .byte42 = 0})),
              64u);
    // The firmware does not act on a report whose byte42 is 0, but its arrival is enough to set
    // off the retry. The count covers the two writes made while the folder was blocked.
    EXPECT_TRUE(m_events.contains(settings + " saved after 2 failed attempts"));
    std::string problem;
    // Reads the file itself, so the event's claim is held against what was stored.
    EXPECT_EQ(board::loadSettings(boardOptions.eepromPath, &problem), simulated->status().settings)
        << problem;
}

TEST_F(Board, StartOnPowerUpArmsAtTheStartOfTheNextRun)
{
    std::string error;
    // Written before the board is created, as settings left by an earlier run would be.
    ASSERT_TRUE(board::saveSettings(options().eepromPath, startOnPowerUp(600000), &error)) << error;
    auto simulated = startBoard(options());
    const auto watchdog = simulated->watchdog();
    EXPECT_TRUE(watchdog.armed);
    // The countdown of 600 s began when the board started; 10 s are allowed for a slow machine.
    EXPECT_GT(watchdog.left, 590s);
}

TEST_F(Board, ServesEveryClientAndKeepsTheLatestReportsInOrder)
{
    auto simulated = startBoard([&] {
        auto boardOptions = options();
        // Fewer than the five reports sent below, so the oldest have to give way.
        boardOptions.recordLimit = 3;
        return boardOptions;
    }());
    Pipe firstWrite(simulated->devicePath(), protocol::WritePipeName);
    Pipe secondWrite(simulated->devicePath(), protocol::WritePipeName);
    Pipe firstRead(simulated->devicePath(), protocol::ReadPipeName);
    Pipe secondRead(simulated->devicePath(), protocol::ReadPipeName);
    protocol::Report status{};
    // Odd numbers go through the first writer and the second reader, even ones through the other
    // two, so the order kept must span connections and each reader gets served.
    for (std::uint8_t i = 1; i <= 5; ++i) {
        ASSERT_EQ((i % 2 ? firstWrite : secondWrite).write(command({.outputs = i})), 64u);
        ASSERT_EQ((i % 2 ? secondRead : firstRead).read(&status), 64u);
    }
    // Counts the reports received, not those kept: 5 is reached although only 3 remain. The limit
    // of 0 ms demands that they are there already, since each write was answered.
    EXPECT_TRUE(simulated->waitForCommands(5, 0ms));
    EXPECT_FALSE(simulated->waitForCommands(6, 20ms));
    const auto kept = simulated->commands();
    ASSERT_EQ(kept.size(), 3u);
    // Reports 1 and 2 were dropped, so index 0 holds outputs 3 and index 2 holds outputs 5.
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].bytes, command({.outputs = static_cast<std::uint8_t>(i + 3)}));
    EXPECT_LE(kept[0].arrival, kept[1].arrival);
    EXPECT_LE(kept[1].arrival, kept[2].arrival);
    // Asked for fewer than it keeps, the board gives the latest ones, not the oldest.
    EXPECT_EQ(simulated->commands(1).at(0).bytes, kept[2].bytes);
    EXPECT_EQ(simulated->status().reads, 5u);
}

TEST_F(Board, UnplugWithdrawsTheInterfaceAndPlugBringsItBack)
{
    auto simulated = startBoard(options());
    // Kept from before, because devicePath() is empty while the board is unplugged.
    const std::string path = simulated->devicePath();
    simulated->unplug();
    EXPECT_EQ(simulated->devicePath(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(Pipe(path, protocol::ReadPipeName).open());
    EXPECT_TRUE(m_events.contains("unplugged"));
    std::string error;
    ASSERT_TRUE(simulated->plug(&error)) << error;
    // A client that remembers the path finds the board again after it has been plugged back in.
    EXPECT_EQ(simulated->devicePath(), path);
    EXPECT_TRUE(Pipe(path, protocol::ReadPipeName).open());
    EXPECT_TRUE(simulated->plug(&error)); // plugged already
}

TEST_F(Board, TwoBoardsCannotShareAnInstanceAndPlugNeedsAStart)
{
    auto simulated = startBoard(options());
    // The same options name the same instance. Creating the object claims nothing yet; the clash
    // comes with start().
    board::SimulatedBoard twin(options());
    std::string error;
    EXPECT_FALSE(twin.start(&error));
    EXPECT_NE(error.find("present already"), std::string::npos) << error;
    // The failed start left the twin not running, and plug() does not start it.
    EXPECT_FALSE(twin.plug(&error));
    EXPECT_NE(error.find("not running"), std::string::npos) << error;
    // An object that already runs refuses a second start as well.
    EXPECT_FALSE(simulated->start(&error));
}

TEST_F(Board, ShortTransferCountsOutsideTheReportAreRefused)
{
    // Not started: the faults can be set, and are checked, without a running board.
    board::SimulatedBoard simulated(options());
    // A report has 64 bytes, so a count of 64 would be a whole transfer and no longer a short one.
    for (int bad : {-1, 64, 1000}) {
        EXPECT_FALSE(simulated.setShortRead(bad));
        EXPECT_FALSE(simulated.setShortWrite(bad));
    }
    // A refused count must leave nothing behind, so the faults still equal those of a new board.
    EXPECT_EQ(simulated.status().faults, board::Faults{});
}

} // namespace
