// SPDX-License-Identifier: MIT

#include "board/firmware.h"
#include "protocol/report.h"
#include "tests/support/boardcommands.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;
using board::Clock;
using board::Firmware;
using board::Settings;
using testsupport::command;
using testsupport::run;
using testsupport::startOnPowerUp;

// The tests hand the time to the firmware themselves, counted from here, so nothing depends on how
// fast they run. The hour keeps T0 apart from a default-constructed time_point.
const Clock::time_point T0 = Clock::time_point{} + 1h;

// Puts size bytes together, the lowest first: 0xEE, 0x02 give 0xEE + (0x02 << 8) = 750. size may
// be 4 at most, as a shift by 32 or more is undefined for this type. Each byte is widened before
// the shift.
std::uint32_t loadLittleEndian(const protocol::Report& bytes, std::size_t offset, std::size_t size)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return value;
}

TEST(Firmware, PowerUpArmsOnlyWhenTheOptionByteIsExactlyFF)
{
    const struct
    {
        std::uint8_t option;
        bool armed;
    } cases[] = {{0x00, false}, {0x01, false}, {0xFE, false}, {0xFF, true}};
    for (const auto& c : cases) {
        Settings settings;
        // Not the default of 120000, so the time left below must come from these settings.
        settings.powerUpTimeoutMs = 90000;
        settings.startOnPowerUp = c.option;
        Firmware firmware(settings, {}, T0);
        EXPECT_EQ(firmware.armed(), c.armed) << int(c.option);
        EXPECT_EQ(firmware.timeLeft(T0), c.armed ? 90000ms : 0ms) << int(c.option);
        EXPECT_EQ(firmware.outputs(), 0);
    }
}

// Each RUN counts from its own arrival, not from the deadline before it: 900 + 1000 = 1900, then
// 950 + 5000 = 5950.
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
    // tick returns the number of resets it brought about. The deadline itself is already too late,
    // the millisecond before it is not.
    EXPECT_EQ(firmware.tick(T0 + 5949ms), 0u);
    EXPECT_EQ(firmware.resetCount(), 0u);
    EXPECT_EQ(firmware.tick(T0 + 5950ms), 1u);
    EXPECT_EQ(firmware.resetCount(), 1u);
}

TEST(Firmware, RunAfterTheDeadlineComesTooLate)
{
    Firmware firmware({}, {}, T0);
    (void)firmware.acceptCommand(run(1000), T0);
    (void)firmware.acceptCommand(run(1000), T0 + 1500ms); // no tick in between
    // acceptCommand deals with a deadline that has passed before it looks at the report. The reset
    // is dated at the deadline, T0 + 1000 ms, not at the arrival of the late RUN, which then arms
    // anew: 1500 + 1000 = 2500.
    ASSERT_EQ(firmware.resetTimes().size(), 1u);
    EXPECT_EQ(firmware.resetTimes().front(), T0 + 1000ms);
    EXPECT_EQ(firmware.deadline(), T0 + 2500ms); // and the RUN counts for the new power-up
}

TEST(Firmware, StopDisarmsAndOtherWordsLeaveTheWatchdogAlone)
{
    // None of these words is the RUN or STOP of the protocol. They must neither arm a disarmed
    // watchdog nor stop a running one.
    for (std::uint32_t word : {0u, 0x8000AACDu, 0x12345678u}) {
        Firmware firmware({}, {}, T0);
        (void)firmware.acceptCommand(command({.word = word}), T0);
        EXPECT_FALSE(firmware.armed()) << word;
        (void)firmware.acceptCommand(run(1000), T0);
        (void)firmware.acceptCommand(command({.word = word, .timeoutMs = 5000}), T0 + 500ms);
        // The 5000 ms sent along with the word does not move a countdown under way; that would
        // give T0 + 5500 ms.
        EXPECT_EQ(firmware.deadline(), T0 + 1000ms) << word;
    }
    Firmware firmware({}, {}, T0);
    (void)firmware.acceptCommand(run(1000), T0);
    (void)firmware.acceptCommand(command({.word = protocol::WD_CMD_STOP}), T0 + 500ms);
    EXPECT_FALSE(firmware.armed());
    EXPECT_EQ(firmware.tick(T0 + 1h), 0u);
}

TEST(Firmware, ExpiryIsAResetAfterWhichTheBoardPowersUp)
{
    // Without start-on-power-up: disarmed, outputs off.
    Firmware plain({}, {}, T0);
    (void)plain.acceptCommand(command({.outputs = 0x81}), T0);
    EXPECT_EQ(plain.outputs(), 0x81);
    // The report that set the outputs also armed the watchdog, as command() does unless given
    // another word. One reset in 5 s means that the board did not arm again.
    EXPECT_EQ(plain.tick(T0 + 5s), 1u);
    EXPECT_FALSE(plain.armed());
    EXPECT_EQ(plain.outputs(), 0);
    EXPECT_EQ(plain.tick(T0 + 1h), 0u);

    // With it: the power-up countdown starts at the reset, and runs out in its turn.
    Firmware powered({}, {}, T0);
    (void)powered.acceptCommand(command({.powerUpMs = 60000, .options = {0, 0, 0xFF}, .outputs = 0x01}), T0);
    EXPECT_EQ(powered.tick(T0 + 1000ms), 1u);
    // The 60000 ms count from the reset at T0 + 1000 ms. The settings taken from the report
    // outlive the reset, while the outputs do not.
    EXPECT_EQ(powered.deadline(), T0 + 61000ms);
    EXPECT_EQ(powered.outputs(), 0);
    EXPECT_EQ(powered.tick(T0 + 61000ms), 1u);
    EXPECT_EQ(powered.resetTimes(), (std::deque{T0 + 1000ms, T0 + 61000ms}));
}

TEST(Firmware, ZeroTimeoutsRunOutOnceAMillisecond)
{
    Firmware firmware(startOnPowerUp(0), {}, T0);
    // A timeout of 0 counts as 1 ms, so each power-up still moves the deadline on.
    EXPECT_EQ(firmware.deadline(), T0 + 1ms);
    // One call makes up for the whole time gone by: resets at T0 + 1 ms, T0 + 2 ms and so on to T0
    // + 10 ms, ten in all.
    EXPECT_EQ(firmware.tick(T0 + 10ms), 10u);
    EXPECT_EQ(firmware.resetTimes().back(), T0 + 10ms);
}

TEST(Firmware, ReportsWithoutByte42AreNotActedOn)
{
    Firmware firmware({}, {}, T0);
    const Settings before = firmware.settings();
    // The word in this report would arm and its fields differ from the settings in force, so only
    // the zero in byte42 can be what keeps them out.
    EXPECT_FALSE(firmware.acceptCommand(
        command({.timeoutMs = 2000, .options = {0xFF, 0xFF, 0xFF}, .outputs = 0xFF, .byte42 = 0}), T0));
    EXPECT_FALSE(firmware.armed());
    EXPECT_EQ(firmware.outputs(), 0);
    EXPECT_EQ(firmware.settings(), before);
}

TEST(Firmware, SettingsAreTakenAsTheyComeAndReportedOnlyWhenChanged)
{
    Firmware firmware({}, {}, T0);
    // The word 0 leaves the watchdog out of it. 65535 is the largest 16-bit timeout and -1 arrives
    // as 0xFFFFFFFF; neither is limited or refused.
    const auto changed =
        command({.word = 0, .timeoutMs = 65535, .powerUpMs = -1, .options = {0xFF, 0x01, 0x00}});
    EXPECT_TRUE(firmware.acceptCommand(changed, T0));
    EXPECT_EQ(firmware.settings(), (Settings{65535, 0xFFFFFFFF, 0xFF, 0x01, 0x00}));
    // The result tells whether the settings changed, not whether the report was taken: the same
    // ones again give false.
    EXPECT_FALSE(firmware.acceptCommand(changed, T0 + 150ms));
    auto outputsOnly = changed;
    outputsOnly[protocol::OutputsOffset] = 0x42;
    // Outputs are no part of the settings, so a change of them gives false although it takes
    // effect.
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
    // 60000 is above 32767, so reading the field as a signed 16-bit number would fail here.
    EXPECT_EQ(protocol::timeout(status.data()), 60000);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 600000);
    EXPECT_EQ(status[protocol::StartOnLaunchOffset], 0xFF);
    EXPECT_EQ(status[protocol::MinimizeOnLaunchOffset], 0x01);
    EXPECT_EQ(status[protocol::StartOnPowerUpOffset], 0x00);
    EXPECT_EQ(protocol::serial(status.data()), (std::array<std::uint8_t, 4>{1, 2, 3, 200}));
    // The inputs go out low byte first: 0x8001 is 0x01 in byte 29 and 0x80 in byte 30.
    EXPECT_EQ(status[29], 0x01);
    EXPECT_EQ(status[30], 0x80);
    EXPECT_EQ(status[board::WatchdogStateOffset], board::WatchdogDisarmed);
    EXPECT_EQ(loadLittleEndian(status, board::TimeLeftOffset, 4), 0u);

    (void)firmware.acceptCommand(run(1000), T0);
    // The first RUN ran out at T0 + 1000 ms, so this tick brings the one reset that the count
    // below expects. Without it the state would be read with no reset on record.
    firmware.tick(T0 + 2000ms);
    (void)firmware.acceptCommand(run(1000), T0 + 3000ms);
    status = firmware.statusReport(T0 + 3250ms);
    EXPECT_EQ(status[board::WatchdogStateOffset], board::WatchdogArmed);
    // Armed at 3000 ms for 1000 ms and asked at 3250 ms, so 4000 - 3250 = 750 ms are left.
    EXPECT_EQ(loadLittleEndian(status, board::TimeLeftOffset, 4), 750u);
    EXPECT_EQ(loadLittleEndian(status, board::ResetCountOffset, 2), 1u);
    // Only the fields above and the board's own bytes are non-zero.
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 5u, 26u, 27u, 28u, 31u, 40u, 41u, 42u, 63u})
        EXPECT_EQ(status[i], 0) << i;
}

TEST(Firmware, ResetCountInTheStatusReportStopsAtItsLargestValue)
{
    Firmware firmware(startOnPowerUp(0), {}, T0);
    // With one reset a millisecond this makes 70000, more than two bytes can hold.
    firmware.tick(T0 + 70000ms);
    EXPECT_EQ(firmware.resetCount(), 70000u);
    // The list of times is bounded while the count goes on, so the two part once ResetHistory is
    // passed.
    EXPECT_EQ(firmware.resetTimes().size(), Firmware::ResetHistory);
    // Cut to 16 bits, 70000 would read as 4464 and look like a much smaller count; the report
    // stays at 65535 instead.
    EXPECT_EQ(loadLittleEndian(firmware.statusReport(T0 + 70000ms), board::ResetCountOffset, 2), 0xFFFFu);
}

} // namespace
