// SPDX-License-Identifier: MIT

#include "protocol/pipes.h"
#include "protocol/report.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using protocol::Report;

// The worked example: started, timeout 1000, power-up 600000, only start-at-launch, OUT1 and OUT8.
Report workedExample()
{
    Report tx{};
    protocol::storeCommandWord(tx.data(), protocol::WD_CMD_RUN);
    protocol::storeTimeout(tx.data(), 1000);
    protocol::storeTimeoutPowerUp(tx.data(), 600000);
    protocol::storeOption(tx.data(), protocol::StartOnLaunchOffset, true);
    protocol::storeOption(tx.data(), protocol::MinimizeOnLaunchOffset, false);
    protocol::storeOption(tx.data(), protocol::StartOnPowerUpOffset, false);
    // Outputs count from zero here: 0 is OUT1 and 7 is OUT8, so bits 0 and 7 make byte 41 0x81.
    for (std::size_t out = 0; out < protocol::OutputCount; ++out)
        protocol::storeOutput(tx.data(), out, out == 0 || out == 7);
    protocol::storeByte42(tx.data());
    return tx;
}

TEST(CommandReport, WorkedExampleByteForByte)
{
    Report expected{};
    // Numbers go out low byte first: 1000 is 0x03E8, so E8 03 at bytes 6 and 7, and 600000 is
    // 0x000927C0, so C0 27 09 00 from byte 8. Of the three option bytes from 12 on, only the first
    // is set.
    const std::uint8_t row0[16] = {0xCC, 0xAA, 0x00, 0x80, 0x00, 0x00, 0xE8, 0x03,
                                   0xC0, 0x27, 0x09, 0x00, 0xFF, 0x00, 0x00, 0x00};
    std::copy(std::begin(row0), std::end(row0), expected.begin());
    expected[41] = 0x81;
    expected[42] = 0x02;
    EXPECT_EQ(workedExample(), expected);
}

TEST(CommandReport, StoresTouchOnlyTheirOwnBytes)
{
    // Fill with a marker and store every field: only the field bytes may change.
    Report tx;
    // A marker other than 0x00 and 0xFF shows stores that clear as well as stores that set. In
    // byte 41 it has bits 1 and 3 on, which storing those outputs as off must clear.
    tx.fill(0x5A);
    protocol::storeCommandWord(tx.data(), protocol::WD_CMD_STOP);
    protocol::storeTimeout(tx.data(), 0x12345678); // only the low 16 bits go out
    // Minus one fills all four bytes with 0xFF, so a store of the wrong width would show.
    protocol::storeTimeoutPowerUp(tx.data(), -1);
    for (std::size_t offset :
         {protocol::StartOnLaunchOffset, protocol::MinimizeOnLaunchOffset, protocol::StartOnPowerUpOffset})
        protocol::storeOption(tx.data(), offset, offset != protocol::MinimizeOnLaunchOffset);
    // The even outputs 0, 2, 4 and 6 are on, which gives 0x55.
    for (std::size_t out = 0; out < protocol::OutputCount; ++out)
        protocol::storeOutput(tx.data(), out, out % 2 == 0);
    protocol::storeByte42(tx.data());

    // Bytes 4 and 5, between the command word and the timeout, belong to no field and must keep
    // the marker, as must 15 to 40 and everything after 42.
    const std::set<std::size_t> fields = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 13, 14, 41, 42};
    for (std::size_t i = 0; i < protocol::ReportSize; ++i) {
        if (!fields.count(i)) {
            EXPECT_EQ(tx[i], 0x5A) << "byte " << i;
        }
    }
    const std::uint8_t head[15] = {0xFF, 0xBB, 0x00, 0x80, 0x5A, 0x5A, 0x78, 0x56,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), tx.begin()));
    EXPECT_EQ(tx[41], 0x55);
    EXPECT_EQ(tx[42], 0x02);
}

TEST(CommandReport, LargestTimeoutsOnTheWire)
{
    Report tx{};
    // 60000 is 0xEA60, which has the top bit of its 16 set: it fits an unsigned field, but would
    // read as -5536 from a signed one.
    protocol::storeTimeout(tx.data(), 60000);
    protocol::storeTimeoutPowerUp(tx.data(), 600000);
    EXPECT_EQ(tx[6], 0x60);
    EXPECT_EQ(tx[7], 0xEA);
    EXPECT_EQ((std::array<std::uint8_t, 4>{tx[8], tx[9], tx[10], tx[11]}),
              (std::array<std::uint8_t, 4>{0xC0, 0x27, 0x09, 0x00}));
}

TEST(StatusReport, AllZeroDecodesToNothingSet)
{
    // The options are compared with 0xFF and the inputs are single bits, so a zeroed report must
    // give false for all of them.
    const Report rx{};
    EXPECT_EQ(protocol::timeout(rx.data()), 0);
    EXPECT_EQ(protocol::timeoutPowerUp(rx.data()), 0);
    for (std::size_t offset :
         {protocol::StartOnLaunchOffset, protocol::MinimizeOnLaunchOffset, protocol::StartOnPowerUpOffset})
        EXPECT_FALSE(protocol::option(rx.data(), offset));
    for (std::size_t i = 0; i < protocol::InputCount; ++i)
        EXPECT_FALSE(protocol::input(rx.data(), i));
    EXPECT_EQ(protocol::serial(rx.data()), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST(StatusReport, FieldsDecode)
{
    Report rx{};
    rx[6] = 0xFF, rx[7] = 0xFF;                               // unsigned: 65535, not -1
    // The low byte comes first, so the four bytes make 0xFFFFFFFE, which is -2 in 32 bits.
    rx[8] = 0xFE, rx[9] = 0xFF, rx[10] = 0xFF, rx[11] = 0xFF; // signed: -2
    rx[12] = 0xFF, rx[13] = 0xFE, rx[14] = 0x01;              // only exactly 0xFF counts
    // The serial number is four separate bytes in report order, not a number whose bytes could be
    // swapped.
    rx[15] = 1, rx[16] = 2, rx[17] = 3, rx[18] = 0xFF;
    EXPECT_EQ(protocol::timeout(rx.data()), 65535);
    EXPECT_EQ(protocol::timeoutPowerUp(rx.data()), -2);
    EXPECT_TRUE(protocol::option(rx.data(), protocol::StartOnLaunchOffset));
    EXPECT_FALSE(protocol::option(rx.data(), protocol::MinimizeOnLaunchOffset));
    EXPECT_FALSE(protocol::option(rx.data(), protocol::StartOnPowerUpOffset));
    EXPECT_EQ(protocol::serial(rx.data()), (std::array<std::uint8_t, 4>{1, 2, 3, 255}));
}

// Byte 29 carries IN1 to IN8 and byte 30 IN9 to IN16, each from the lowest bit up. So 0x80 in byte
// 29 is IN8, index 7, and 0x01 in byte 30 is IN9, index 8: the second case checks the step from
// one byte to the next.
TEST(StatusReport, InputNumbering)
{
    const struct
    {
        std::uint8_t byte29, byte30;
        std::set<std::size_t> lit; // zero-based: 0 is IN1
    } cases[] = {
        {0x01, 0x80, {0, 15}},
        {0x80, 0x01, {7, 8}},
        {0x00, 0x01, {8}},
        {0xFF, 0xFF, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const auto& c : cases) {
        Report rx{};
        rx[29] = c.byte29, rx[30] = c.byte30;
        // Every input is checked, the unlit ones too, so a bit that shows up under a second number
        // fails.
        for (std::size_t i = 0; i < protocol::InputCount; ++i)
            EXPECT_EQ(protocol::input(rx.data(), i), c.lit.count(i) == 1) << "IN" << i + 1;
        // The board's side writes the same bits back.
        Report echoed{};
        for (std::size_t i = 0; i < protocol::InputCount; ++i)
            protocol::storeInput(echoed.data(), i, protocol::input(rx.data(), i));
        EXPECT_EQ(echoed[29], c.byte29);
        EXPECT_EQ(echoed[30], c.byte30);
    }
}

TEST(BoardIdentity, InterfaceClassText)
{
    // The comparison is exact, so the braces, the hyphens and the upper-case digits are part of
    // what toString must give.
    EXPECT_EQ(protocol::BoardInterfaceClass.toString(), "{46EA9966-50CE-422C-86C8-ECEB04CED875}");
}

} // namespace
