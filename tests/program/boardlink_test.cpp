#include "source/boardlink.h"

#include "protocol/report.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using protocol::Report;

TEST(CommandWord, RunWhileStartedStopWhileStoppedUnlessStartOnPowerUp)
{
    EXPECT_EQ(commandWordFor(true, false), protocol::WD_CMD_RUN);
    EXPECT_EQ(commandWordFor(true, true), protocol::WD_CMD_RUN);
    EXPECT_EQ(commandWordFor(false, false), protocol::WD_CMD_STOP);
    // Stopped with start-on-power-up: the word is left as it was, so a zeroed report keeps 00 00 00 00.
    EXPECT_EQ(commandWordFor(false, true), std::nullopt);

    Report tx{};
    protocol::storeCommandWord(tx.data(), protocol::WD_CMD_STOP);
    EXPECT_EQ((std::array<std::uint8_t, 4>{tx[0], tx[1], tx[2], tx[3]}),
              (std::array<std::uint8_t, 4>{0xFF, 0xBB, 0x00, 0x80}));
}

} // namespace
