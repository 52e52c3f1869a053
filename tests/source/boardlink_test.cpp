// SPDX-License-Identifier: MIT

#include "source/boardlink.h"
#include "source/feedingrules.h"

#include "board/eeprom.h"
#include "board/simulatedboard.h"
#include "platform/os/workerthread.h"
#include "protocol/report.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

using namespace std::chrono_literals;
using protocol::Report;

// The tests drive a BoardLink against an in-process SimulatedBoard and compare what the link
// believes with what the board received. SetUp stores known settings, starts the board, then finds
// the device and opens both pipes, so a test can go straight to transfers. A command takes two
// steps: storeCommandWord sets the leading word, and writeCommand sends it with the given fields.
// word() cuts those first four bytes from a report for comparison with RunWord and StopWord. The
// later tests inject short or hanging transfers and check the counts, the error flags and
// mayBeArmed.
std::array<std::uint8_t, 4> word(const Report& bytes)
{
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// The bytes that a stored WD_CMD_RUN puts at the start of a command report, in the order they are
// sent.
const std::array<std::uint8_t, 4> RunWord = {0xCC, 0xAA, 0x00, 0x80};
const std::array<std::uint8_t, 4> StopWord = {0xFF, 0xBB, 0x00, 0x80};

// A link opened on an in-process board in a private runtime directory, with no window.
class BoardLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board::BoardOptions options;
        options.eepromPath = runtime.path() + "/board.eeprom";
        options.serial = {1, 2, 3, 200};
        board::Settings settings;
        // Both values need more than one byte: 1500 is 0x05DC, and 130000 is 0x1FBD0, which would
        // come back as 64464 if cut to 16 bits.
        settings.timeoutMs = 1500;
        settings.powerUpTimeoutMs = 130000;
        settings.minimizeOnLaunch = protocol::OptionSet;
        std::string error;
        // Saved before the board is created, because the first status report is expected to carry
        // these values. A failed ASSERT here also keeps the test body from running.
        ASSERT_TRUE(board::saveSettings(options.eepromPath, settings, &error)) << error;
        board = std::make_unique<board::SimulatedBoard>(options);
        ASSERT_TRUE(board->start(&error)) << error;
        ASSERT_TRUE(link.findDevice());
        ASSERT_TRUE(link.openReadPipe());
        ASSERT_TRUE(link.openWritePipe());
    }

    // Members are destroyed in reverse order: the link first, then the board, and last the
    // directory holding the board's EEPROM file.
    testsupport::TempRuntimeDir runtime;
    std::unique_ptr<board::SimulatedBoard> board;
    BoardLink link;
};

TEST_F(BoardLinkTest, OneCycleCarriesTheWindowStateOutAndTheStatusBack)
{
    board->setInputs(0x8001); // IN1 and IN16
    BoardLink::Transfer read = link.readStatus();
    EXPECT_EQ(read.count, 64u);
    EXPECT_FALSE(read.failed);
    Report status = link.status();
    EXPECT_EQ(protocol::timeout(status.data()), 1500);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 130000);
    EXPECT_FALSE(protocol::option(status.data(), protocol::StartOnLaunchOffset));
    EXPECT_TRUE(protocol::option(status.data(), protocol::MinimizeOnLaunchOffset));
    EXPECT_EQ(protocol::serial(status.data()), (std::array<std::uint8_t, 4>{1, 2, 3, 200}));
    // Bits 0 and 15 of 0x8001 are the inputs with those indexes; any other index must read as off.
    for (std::size_t i = 0; i < protocol::InputCount; ++i)
        EXPECT_EQ(protocol::input(status.data(), i), i == 0 || i == 15) << i;
    // The hex view's block: the status report, then the command report.
    EXPECT_TRUE(std::equal(status.begin(), status.end(), link.reportBlock()));

    BoardLink::CommandFields fields;
    fields.timeout = 2300;
    fields.timeoutPowerUp = 70000;
    fields.startOnLaunch = true;
    fields.startOnPowerUp = true;
    // Outputs 0, 2 and 7 give the mask 1 + 4 + 128 = 133, or 0x85, expected below both in byte 41
    // and as the board's outputs.
    fields.outputs[0] = fields.outputs[7] = fields.outputs[2] = true;
    link.storeCommandWord(protocol::WD_CMD_RUN);
    const BoardLink::Transfer written = link.writeCommand(fields);
    EXPECT_EQ(written.count, 64u);
    EXPECT_FALSE(written.failed);
    ASSERT_EQ(board->commandCount(), 1u);
    Report expected{};
    expected[0] = 0xCC, expected[1] = 0xAA, expected[2] = 0x00, expected[3] = 0x80;
    // Numbers go low byte first: 2300 is 0x08FC, and 70000 is 0x00011170 over four bytes.
    expected[6] = 0xFC, expected[7] = 0x08;                                        // 2300
    expected[8] = 0x70, expected[9] = 0x11, expected[10] = 0x01, expected[11] = 0; // 70000
    // A set option is 0xFF and a clear one 0x00; the middle one is clear because minimize on
    // launch was left unset in the fields.
    expected[12] = 0xFF, expected[13] = 0x00, expected[14] = 0xFF;
    expected[41] = 0x85;
    expected[42] = 2;
    // The whole report is compared, so the bytes not assigned above must be zero.
    EXPECT_EQ(board->commands().back().bytes, expected);
    EXPECT_EQ(link.command(), expected);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), link.reportBlock() + protocol::ReportSize));
    EXPECT_EQ(board->outputs(), 0x85);

    // The board keeps what the command carried and says so in the next status report.
    read = link.readStatus();
    EXPECT_EQ(read.count, 64u);
    status = link.status();
    EXPECT_EQ(protocol::timeout(status.data()), 2300);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 70000);
    EXPECT_TRUE(protocol::option(status.data(), protocol::StartOnLaunchOffset));
    // The stored settings had this option on; the command left it unset, and that turned it off.
    EXPECT_FALSE(protocol::option(status.data(), protocol::MinimizeOnLaunchOffset));
    EXPECT_TRUE(protocol::option(status.data(), protocol::StartOnPowerUpOffset));
    EXPECT_EQ(link.m_bReadError, 0);
    EXPECT_EQ(link.m_bWriteError, 0);
}

// The cycles of one worker in order: the word each sends, and whether the board may be armed by us after it.
TEST_F(BoardLinkTest, TheWordKeepsWhatItHeldWhileStoppedWithStartOnPowerUpAndStopsForASleep)
{
    const struct
    {
        // The first three members are the inputs to the rule, the last two what must follow from
        // them.
        bool started;
        bool startOnPowerUp;
        bool sleeping;
        std::array<std::uint8_t, 4> sent;
        bool mayBeArmed;
    } cycles[] = {
        {false, true, false, {0, 0, 0, 0}, false}, {true, true, false, RunWord, true},
        {false, true, false, RunWord, true},  // stopped, and the board still gets RUN
        {false, true, true, StopWord, false}, // until the machine prepares to sleep
        {true, false, true, StopWord, false}, // whatever the window says meanwhile
        {false, true, false, RunWord, true},  // awake: the kept word again, not the sleep's STOP
        {false, false, false, StopWord, false},    {false, true, false, StopWord, false},
        {false, true, true, StopWord, false},      {true, false, false, RunWord, true},
    };
    // One rule serves all rows, so their order matters. RUN from the second row is kept through
    // the sleep and sent again afterwards, while the plain stop in the seventh row replaces it, so
    // the eighth sends STOP for the same inputs.
    CommandWordRule rule;
    for (const auto& cycle : cycles) {
        link.storeCommandWord(rule.next(cycle.started, cycle.startOnPowerUp, cycle.sleeping));
        ASSERT_EQ(link.writeCommand({}).count, 64u);
        // Each row writes once to a board that had no commands, so this is the row's index from
        // zero.
        const std::size_t index = board->commandCount() - 1;
        EXPECT_EQ(word(board->commands().back().bytes), cycle.sent) << "cycle " << index;
        EXPECT_EQ(link.mayBeArmed(), cycle.mayBeArmed) << "cycle " << index;
    }
}

TEST_F(BoardLinkTest, ARunCutShortMayHaveArmedTheBoardAndAStopCutShortDisarmsNothing)
{
    link.storeCommandWord(protocol::WD_CMD_RUN);
    // Ten bytes include the whole four-byte command word, so the board may have seen RUN although
    // the transfer failed.
    ASSERT_TRUE(board->setShortWrite(10));
    EXPECT_TRUE(link.writeCommand({}).failed);
    EXPECT_TRUE(link.mayBeArmed());
    link.storeCommandWord(protocol::WD_CMD_STOP);
    // The fault still holds. A STOP that did not go out whole is no proof that the board stopped,
    // so mayBeArmed stays true until a complete one is written.
    EXPECT_TRUE(link.writeCommand({}).failed);
    EXPECT_TRUE(link.mayBeArmed());
    board->clearFaults();
    EXPECT_FALSE(link.writeCommand({}).failed);
    EXPECT_FALSE(link.mayBeArmed());
}

TEST_F(BoardLinkTest, StopIfArmedWritesOnlyAfterARunOfOurs)
{
    EXPECT_FALSE(link.stopIfArmed({}, 300ms));
    EXPECT_EQ(board->commandCount(), 0u) << "nothing to stop, nothing written";
    link.storeCommandWord(protocol::WD_CMD_RUN);
    ASSERT_EQ(link.writeCommand({}).count, 64u);
    EXPECT_TRUE(link.stopIfArmed({}, 300ms));
    // The stored word is still WD_CMD_RUN, so the STOP comes from stopIfArmed itself.
    EXPECT_EQ(word(board->commands().back().bytes), StopWord);
    EXPECT_FALSE(link.mayBeArmed());
    EXPECT_FALSE(link.stopIfArmed({}, 300ms));
    // One RUN and one STOP: the second stopIfArmed wrote nothing.
    EXPECT_EQ(board->commandCount(), 2u);
}

TEST_F(BoardLinkTest, ShortTransfersRaiseTheirErrorFlags)
{
    board->setInputs(0x0100);
    ASSERT_EQ(link.readStatus().count, 64u);
    const Report whole = link.status();

    // As the worker reports it: once, with the count that came; only those bytes reach the block.
    ASSERT_TRUE(board->setShortRead(10));
    // The inputs change between the reads, so a full second report would differ from the first.
    board->setInputs(0x0001);
    BoardLink::Transfer read = link.readStatus();
    EXPECT_EQ(read.count, 10u);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(link.m_bReadError, 1);
    const Report afterShort = link.status();
    EXPECT_TRUE(std::equal(afterShort.begin() + 10, afterShort.end(), whole.begin() + 10));
    read = link.readStatus();
    // The read is still short, but a repeat of the same failure is not reported again.
    EXPECT_EQ(read.count, 10u);
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(link.m_bWriteError, 0);

    ASSERT_TRUE(board->setShortWrite(0));
    const BoardLink::Transfer written = link.writeCommand({});
    EXPECT_EQ(written.count, 0u);
    EXPECT_TRUE(written.failed);
    EXPECT_EQ(link.m_bWriteError, 1);
}

TEST_F(BoardLinkTest, ReadCancelledOnATerminatedWorkerLeavesTheReadPipeUnusable)
{
    ASSERT_EQ(link.readStatus().count, 64u);
    const Report before = link.status();
    board->setReadHangs(true);
    platform::WorkerThread worker([this] {
        link.readStatus();
        return 0u;
    });
    worker.resume();
    // Wait until the board holds an unanswered request, so that the worker is known to be inside
    // the transfer when it is terminated.
    EXPECT_TRUE(board->waitUntil([](const auto& status) { return status.unanswered > 0; }, 5s));
    EXPECT_FALSE(worker.wait(0ms));

    worker.terminate(2);
    ASSERT_TRUE(worker.wait(5s));
    // A normal return would give 0; 2 is the code passed to terminate.
    EXPECT_EQ(worker.exitCode(), 2u);
    // Unwound inside the transfer: nothing reported, the block as it was and its lock free.
    EXPECT_EQ(link.m_bReadError, 0);
    EXPECT_EQ(link.status(), before);

    // A late answer must not be taken for the next report.
    board->clearFaults();
    // The board could answer again, yet the read must fail with no bytes, as the pipe stays
    // unusable after the cancelled transfer.
    const BoardLink::Transfer read = link.readStatus();
    EXPECT_EQ(read.count, 0u);
    EXPECT_TRUE(read.failed);
    EXPECT_EQ(link.writeCommand({}).count, 64u); // the write pipe is its own
    link.close();
    EXPECT_FALSE(link.anyPipeOpen());
}

} // namespace
