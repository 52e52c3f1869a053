// SPDX-License-Identifier: MIT

#include "source/feedingrules.h"

#include "protocol/report.h"

#include <gtest/gtest.h>

namespace {

TEST(TimeoutRanges, SetupRuleAndSliderValueKeepRangeAndStep)
{
    const struct
    {
        std::int32_t value;
        std::int32_t setup;  // the Setup button's rule
        std::int32_t slider; // a stored value through the slider
    } cases[] = {
        {1550, 1500, 1500},       {0, 1000, 1000},           {999, 1000, 1000}, {60099, 60000, 60000},
        {65535, 60000, 60000},    {-100, 60000, 1000}, // negative: too large for Setup, the slider's minimum
        {INT32_MIN, 60000, 1000}, {INT32_MAX, 60000, 60000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(applySetupRule(c.value, WatchdogTimeoutRange), c.setup) << c.value;
        EXPECT_EQ(sliderValue(c.value, WatchdogTimeoutRange), c.slider) << c.value;
    }
    EXPECT_EQ(applySetupRule(125000, PowerUpTimeoutRange), 120000);
    EXPECT_EQ(sliderValue(5000, PowerUpTimeoutRange), 60000);
    EXPECT_EQ(sliderValue(700000, PowerUpTimeoutRange), 600000);
}

// One feeder's cycles in order, with the owner's sleep announcements between them: the word each sends
// and whether that write lets the machine sleep.
TEST(FeedingRules, TheWordKeepsWhatItHeldAndEachSleepIsLetGoOnceAfterItsFirstStop)
{
    enum Step
    {
        Cycle,
        Announce,
        Wake
    };
    constexpr std::uint32_t Run = protocol::WD_CMD_RUN;
    constexpr std::uint32_t Stop = protocol::WD_CMD_STOP;
    const struct
    {
        Step step;
        bool started = false;
        bool startOnPowerUp = false;
        std::uint32_t word = 0;
        bool letsSleep = false;
    } steps[] = {
        {Cycle, false, true, 0}, // a zeroed report keeps its zero word
        {Cycle, true, true, Run},
        {Cycle, false, true, Run}, // stopped, and the board still gets RUN
        {Announce},
        {Cycle, false, true, Stop, true},
        {Cycle, true, false, Stop}, // whatever the window says, once only the sleep goes
        {Wake},
        {Cycle, false, true, Run}, // the kept word, not the sleep's STOP
        {Cycle, false, false, Stop},
        {Announce},
        {Wake}, // woken before any cycle: nothing to let go
        {Cycle, true, false, Run},
        {Announce},
        {Cycle, true, false, Stop, true},
    };
    CommandWordRule rule;
    SleepLatch sleep;
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        if (step.step == Announce) {
            sleep.announce();
        } else if (step.step == Wake) {
            EXPECT_TRUE(sleep.wake());
            EXPECT_FALSE(sleep.wake());
        } else {
            const bool asleep = sleep.asleep();
            EXPECT_EQ(rule.next(step.started, step.startOnPowerUp, asleep), step.word);
            EXPECT_EQ(sleep.stopWritten(asleep), step.letsSleep);
        }
    }
}

TEST(FeedingRules, WithoutAFeedingThreadTheOwnerTakesTheSleepsStopOnce)
{
    SleepLatch sleep;
    EXPECT_FALSE(sleep.takeStop());
    sleep.announce();
    EXPECT_TRUE(sleep.takeStop());
    EXPECT_FALSE(sleep.takeStop());
    EXPECT_FALSE(sleep.stopWritten(true)); // already let go
    EXPECT_TRUE(sleep.asleep());
    // A write that was chosen before the announcement lets nothing go.
    sleep.announce();
    EXPECT_FALSE(sleep.stopWritten(false));
    EXPECT_TRUE(sleep.stopWritten(true));
}

TEST(FeedingRules, TextsTakeTheirValuesInOrder)
{
    EXPECT_EQ(fillIn(ReadErrorText, {"10", "64"}), "Error reading from USB.\nRead 10 of 64 bytes.");
    EXPECT_EQ(fillIn(OpenWriteErrorText, {"PIPE01"}), "Error opening Write device: PIPE01");
    EXPECT_EQ(fillIn("%1 %2 %3", {"%2", "b"}), "%2 b %3"); // a value is never read as a marker
}

} // namespace
