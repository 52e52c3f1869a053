// SPDX-License-Identifier: MIT

#include "feed/boardstatus.h"

#include <gtest/gtest.h>

namespace {

// The whole text is compared, so the order of the lines and the newline after the last one are
// checked too.
TEST(BoardStatus, OneNameAndValueALineInTheReportsOwnTerms)
{
    // Value-initialised, so minimize_on_launch and the untouched inputs must read as off and 0.
    protocol::Report status{};
    protocol::storeTimeout(status.data(), 1550);
    protocol::storeTimeoutPowerUp(status.data(), 125000);
    protocol::storeOption(status.data(), protocol::StartOnPowerUpOffset, true);
    status[protocol::StartOnLaunchOffset] = 0x01; // only 0xFF counts as set
    const std::uint8_t serial[] = {1, 2, 3, 200};
    std::copy(std::begin(serial), std::end(serial), status.begin() + protocol::SerialOffset);
    protocol::storeInput(status.data(), 0, true);
    protocol::storeInput(status.data(), 15, true);

    std::string expected =
        "timeout=1550\ntimeout_power_up=125000\nstart_on_launch=off\nminimize_on_launch=off\n"
        "start_on_power_up=on\nserial=1.2.3.200\nIN1=1\n";
    // storeInput counts from 0 and the text from 1: inputs 0 and 15 show as IN1 and IN16.
    for (int input = 2; input <= 15; ++input)
        expected += "IN" + std::to_string(input) + "=0\n";
    expected += "IN16=1\n";
    EXPECT_EQ(feed::describeStatus(status), expected);
}

} // namespace
