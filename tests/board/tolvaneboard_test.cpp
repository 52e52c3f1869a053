// SPDX-License-Identifier: MIT

#include "board/controlcommands.h"
#include "board/controlserver.h"
#include "platform/os/registrylayout.h"
#include "protocol/pipes.h"
#include "tests/support/boardfixture.h"
#include "tests/support/childprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::Pipe;
using Board = testsupport::BoardTest;

using testsupport::runCommand;

// Runs the built program as its users would and judges it from outside, by exit status, printed
// text, control socket and registry entry. Tests that start it as a child first poll "status"
// until the control socket answers, then act on it, and end it with SIGTERM. The control path
// comes from the fixture's directory and the instance name, so both must agree with the arguments
// given to the child. The command-line tests need no running board and so do without the fixture.
TEST_F(Board, TheProgramIsDrivenThroughItsControlSocket)
{
    const std::string program = TOLVANE_BOARD_PROGRAM;
    testsupport::ChildProcess child(
        program, {"--instance", "scripted", "--eeprom", m_dir.path() + "/e.eeprom", "--serial", "9.8.7.255"},
        {}, true);
    const std::string control = m_dir.path() + "/tolvane-board/scripted.control";
    std::string reply;
    std::string error;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return board::sendControlCommand(control, "status", &reply, &error); }, 10s))
        << error;
    const std::string ctl = program + " ctl --instance scripted ";

    EXPECT_EQ(runCommand(ctl + "inputs 8001"), std::make_pair(std::string("ok inputs=0x8001\n"), 0));
    const auto [status, code] = runCommand(ctl + "status");
    EXPECT_EQ(code, 0);
    // A separate ctl process set the inputs, so finding them here shows that the board kept them.
    // The spaces on both sides match the whole field: a value of 0x80010 would not pass.
    EXPECT_NE(status.find(" inputs=0x8001 "), std::string::npos) << status;
    EXPECT_NE(status.find(" serial=9.8.7.255 "), std::string::npos) << status;
    const auto [refused, refusedCode] = runCommand(ctl + "fault short-read 64");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused.rfind("error ", 0), 0u) << refused;
    // Status 2 means that no board could be reached, as against 1 above, where a running board
    // refused the command.
    EXPECT_EQ(runCommand(program + " ctl --instance nobody status 2>/dev/null").second, 2);

    // The registry shows it while it runs; a clean end withdraws it.
    const std::string devicePath =
        platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/scripted";
    // Opened before the signal, since the check below that the path is gone would also pass if it
    // had never been there.
    EXPECT_TRUE(Pipe(devicePath, protocol::ReadPipeName).open());
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(10s), 0);
    EXPECT_FALSE(std::filesystem::exists(devicePath));
    EXPECT_FALSE(std::filesystem::exists(control));
}

TEST_F(Board, PresentSaysWhetherADriverServesTheBoardsClass)
{
    const std::string present = std::string(TOLVANE_BOARD_PROGRAM) + " present";
    EXPECT_EQ(runCommand(present).second, 1);
    const auto simulated = startBoard(options());
    ASSERT_TRUE(simulated);
    EXPECT_EQ(runCommand(present).second, 0);
    // The object stays alive until the test ends, so the change from 0 back to 1 comes from
    // unplugging and not from its destructor.
    simulated->unplug();
    EXPECT_EQ(runCommand(present).second, 1);
}

TEST(TolvaneBoardCommandLine, UnknownOptionsAreNamedAndTheVersionIsPrinted)
{
    const std::string program = TOLVANE_BOARD_PROGRAM;
    // The rows differ in what precedes the error: "--bogus=1" must be reported without its value,
    // and "--eeprom", which the board itself accepts, is unknown after "ctl".
    const struct
    {
        std::string arguments;
        int status;
        std::string firstLine;
    } cases[] = {
        {"--version", 0, "tolvane-board 1.0.0.1"},
        {"ctl --version", 0, "tolvane-board 1.0.0.1"},
        {"--bogus", 2, "tolvane-board: unknown option --bogus"},
        {"--bogus=1", 2, "tolvane-board: unknown option --bogus"},
        {"--instance x --bogus", 2, "tolvane-board: unknown option --bogus"},
        {"ctl --eeprom e status", 2, "tolvane-board: unknown option --eeprom"},
        {"--instance", 2, "tolvane-board: --instance needs a value"},
    };
    for (const auto& c : cases) {
        const auto [output, status] = runCommand(program + " " + c.arguments + " 2>&1");
        EXPECT_EQ(status, c.status) << c.arguments;
        // Without a newline, find gives npos and substr keeps the whole output. Text after the
        // first line is free to change.
        EXPECT_EQ(output.substr(0, output.find('\n')), c.firstLine) << c.arguments;
    }
}

TEST(TolvaneBoardCommandLine, TheUsageListsEveryControlCommand)
{
    const auto [usage, status] = runCommand(std::string(TOLVANE_BOARD_PROGRAM) + " --help");
    EXPECT_EQ(status, 0);
    // Walks the program's own command table, so a new command missing from the usage fails here.
    // The line break and the spaces around the synopsis keep it from matching inside a longer one.
    for (const board::ControlCommand& command : board::controlCommands())
        EXPECT_NE(usage.find("\n  " + board::controlSynopsis(command) + "  "), std::string::npos)
            << board::controlSynopsis(command) << " in\n"
            << usage;
}

TEST_F(Board, AFifoForAnEepromHoldsNothingUpAndSigtermEndsTheProgram)
{
    const std::string program = TOLVANE_BOARD_PROGRAM;
    const std::string fifo = m_dir.path() + "/fifo.eeprom"; // nobody ever writes it
    // A plain open of a FIFO for reading blocks until a writer comes, which would stall the
    // program before it could answer "status".
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testsupport::ChildProcess child(program, {"--instance", "fifo", "--eeprom", fifo}, {}, true);
    const std::string control = m_dir.path() + "/tolvane-board/fifo.control";
    std::string reply;
    std::string error;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return board::sendControlCommand(control, "status", &reply, &error); }, 10s))
        << error;
    EXPECT_NE(reply.find(" timeout=10000 "), std::string::npos) << reply; // factory defaults
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitForExit(10s), 0);
    // symlink_status looks at the name itself; a regular file here would mean that the program had
    // replaced the FIFO.
    EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), std::filesystem::file_type::fifo);
}

} // namespace
