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
#include <sys/wait.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using testsupport::Pipe;
using Board = testsupport::BoardTest;

// Runs the program through the shell and gives its standard output and exit code.
std::pair<std::string, int> runCommand(const std::string& commandLine)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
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
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return board::sendControlCommand(control, "status", &reply, &error); }, 10s))
        << error;
    const std::string ctl = program + " ctl --instance scripted ";

    EXPECT_EQ(runCommand(ctl + "inputs 8001"), std::make_pair(std::string("ok inputs=0x8001\n"), 0));
    const auto [status, code] = runCommand(ctl + "status");
    EXPECT_EQ(code, 0);
    EXPECT_NE(status.find(" inputs=0x8001 "), std::string::npos) << status;
    EXPECT_NE(status.find(" serial=9.8.7.255 "), std::string::npos) << status;
    const auto [refused, refusedCode] = runCommand(ctl + "fault short-read 64");
    EXPECT_EQ(refusedCode, 1);
    EXPECT_EQ(refused.rfind("error ", 0), 0u) << refused;
    EXPECT_EQ(runCommand(program + " ctl --instance nobody status 2>/dev/null").second, 2);

    // The registry shows it while it runs; a clean end withdraws it.
    const std::string devicePath =
        platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/scripted";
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
    simulated->unplug();
    EXPECT_EQ(runCommand(present).second, 1);
}

} // namespace
