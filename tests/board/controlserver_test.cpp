#include "board/controlserver.h"
#include "board/simulatedboard.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/boardcommands.h"
#include "tests/support/boardfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using testsupport::command;
using testsupport::Pipe;
using testsupport::run;
using Board = testsupport::BoardTest;

TEST_F(Board, ControlCommandsChangeTheBoardAndAnswerOnOneLine)
{
    auto simulated = startBoard(options());
    bool quit = false;
    auto reply = [&](const std::string& line) { return board::controlReply(*simulated, line, &quit); };

    EXPECT_EQ(reply("inputs 8001"), "ok inputs=0x8001\n");
    EXPECT_EQ(reply("inputs 0x00ff"), "ok inputs=0x00FF\n");
    EXPECT_EQ(simulated->status().inputs, 0x00FF);
    EXPECT_EQ(reply("fault short-read 0"), "ok faults=short-read:0\n");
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

    const std::string status = reply("status");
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
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(latest.arrival.time_since_epoch()).count();
    std::string hex;
    for (std::uint8_t byte : latest.bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    EXPECT_EQ(hex.substr(0, 8), "ffbb0080");
    EXPECT_EQ(reply, std::to_string(nanoseconds) + " " + hex + "\nok 1 of 2\n");
    const std::string all = board::controlReply(*simulated, "commands", &quit);
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
}

} // namespace
