// SPDX-License-Identifier: MIT

// tolvane-usb, the real program, against emulated boards: libusb and libudev in the driver are the real
// ones; only the kernel's side of the device nodes and the uevents are the emulation's.

#include "platform/os/pipehandle.h"
#include "platform/os/registrylayout.h"
#include "protocol/pipes.h"
#include "tests/support/childprocess.h"
#include "tests/support/emulatedusb.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::EmulatedUsbBoard;
using testsupport::UsbBoardSpec;
using Bytes = std::vector<std::uint8_t>;

// Long enough for a loaded machine under a sanitizer; the driver's own limits are far shorter.
constexpr auto Patience = 10s;

Bytes pattern(std::size_t size, std::uint8_t first)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// One pipe of a published board, opened as the program opens it.
class Pipe
{
public:
    Pipe(const std::string& devicePath, const char* name)
        : m_handle(platform::createFile((devicePath + "/" + name).c_str()))
    {
    }
    ~Pipe() { platform::closeHandle(m_handle); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const { return platform::isOpen(m_handle); }
    // The bytes read; nothing when the driver gave no answer within the limit.
    std::optional<Bytes> read(std::chrono::milliseconds limit = Patience)
    {
        Bytes bytes(protocol::MaxPacketSize);
        std::uint32_t got = 0;
        if (!platform::readFile(m_handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got,
                                limit))
            return std::nullopt;
        bytes.resize(got);
        return bytes;
    }
    std::optional<std::uint32_t> write(const Bytes& bytes, std::chrono::milliseconds limit = Patience)
    {
        std::uint32_t taken = 0;
        if (!platform::writeFile(m_handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &taken,
                                 limit))
            return std::nullopt;
        return taken;
    }

private:
    platform::Handle m_handle;
};

class TolvaneUsb : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (HasFailure() && m_driver)
            std::fprintf(stderr, "tolvane-usb's standard error:\n%s", errors().c_str());
    }

    void startDriver()
    {
        m_driver.emplace(TOLVANE_USB_PROGRAM, std::vector<std::string>{}, std::vector<std::string>{},
                         ChildProcess::OutputFiles{m_dir.path() + "/out", m_dir.path() + "/err"});
    }
    std::string errors() const { return testsupport::readText(m_dir.path() + "/err"); }

    static std::string devicePath(const EmulatedUsbBoard& board)
    {
        return platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/usb-" +
               board.spec().sysname;
    }
    static bool published(const EmulatedUsbBoard& board)
    {
        const platform::UniqueFd classFd = platform::openClassDirectory(protocol::BoardInterfaceClass, false);
        return classFd && platform::instancePresent(classFd.get(), "usb-" + board.spec().sysname);
    }
    static bool waitPublished(const EmulatedUsbBoard& board, bool present = true)
    {
        return testsupport::waitUntil([&] { return published(board) == present; }, Patience);
    }

    testsupport::TempRuntimeDir m_dir;
    testsupport::UsbTestbed m_testbed;
    std::optional<ChildProcess> m_driver;
};

TEST_F(TolvaneUsb, ServesEachMarkedBoardByteForByteAsBoardsComeAndGo)
{
    EmulatedUsbBoard& first = m_testbed.plug({.sysname = "1-1.4", .bus = 1, .address = 2});
    EmulatedUsbBoard& unmarked = m_testbed.plug({.sysname = "1-2", .bus = 1, .address = 3, .marked = false});
    startDriver();
    ASSERT_TRUE(waitPublished(first));
    // Plugged while the driver runs, with endpoints elsewhere than the first board's.
    EmulatedUsbBoard& second =
        m_testbed.plug({.sysname = "2-3", .bus = 2, .address = 5, .inEndpoint = 0x83, .outEndpoint = 0x04});
    ASSERT_TRUE(waitPublished(second));
    EXPECT_FALSE(published(unmarked));

    for (EmulatedUsbBoard* board : {&first, &second}) {
        Pipe read(devicePath(*board), protocol::ReadPipeName);
        Pipe write(devicePath(*board), protocol::WritePipeName);
        ASSERT_TRUE(read.open() && write.open());
        const Bytes status = pattern(64, static_cast<std::uint8_t>(board->spec().address));
        board->queueIn(status);
        EXPECT_EQ(read.read(), status);
        const Bytes command = pattern(64, 0x80);
        EXPECT_EQ(write.write(command), 64u);
        EXPECT_EQ(board->outPackets(), std::vector<Bytes>{command});
    }

    // Unplugged with a read in flight: the read moves nothing and the entry goes; replugged, it is back
    // under the same name.
    {
        Pipe read(devicePath(first), protocol::ReadPipeName);
        ASSERT_TRUE(first.waitFor([&] { return first.pending() == 0; }, Patience));
        std::optional<Bytes> got;
        std::thread reader([&] { got = read.read(); });
        EXPECT_TRUE(first.waitFor([&] { return first.pending() == 1; }, Patience));
        m_testbed.unplug(first);
        reader.join();
        EXPECT_EQ(got, Bytes{});
        EXPECT_TRUE(waitPublished(first, false));
    }
    EXPECT_TRUE(published(second));
    m_testbed.replug(first);
    ASSERT_TRUE(waitPublished(first));
    Pipe read(devicePath(first), protocol::ReadPipeName);
    first.queueIn({1, 2, 3});
    EXPECT_EQ(read.read(), (Bytes{1, 2, 3}));

    m_driver->signal(SIGTERM);
    EXPECT_EQ(m_driver->waitForExit(Patience), 0);
    EXPECT_FALSE(published(first) || published(second));
    EXPECT_EQ(errors(), "");
}

TEST_F(TolvaneUsb, ShortTransfersAndStallsMoveWhatTheDeviceMovedAndThePipesStayUsable)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));
    Pipe read(devicePath(board), protocol::ReadPipeName);
    Pipe write(devicePath(board), protocol::WritePipeName);

    for (const std::size_t size : {0u, 10u, 63u}) {
        board.queueIn(pattern(size, 7));
        EXPECT_EQ(read.read(), pattern(size, 7)) << size;
    }
    board.queueInStall();
    board.queueIn(pattern(64, 1));
    EXPECT_EQ(read.read(), Bytes{}) << "a stalled read";
    EXPECT_EQ(read.read(), pattern(64, 1)) << "the read after a stall";

    board.limitNextOut(20);
    EXPECT_EQ(write.write(pattern(64, 2)), 20u);
    board.stallNextOut();
    EXPECT_EQ(write.write(pattern(64, 3)), 0u);
    EXPECT_EQ(write.write(pattern(64, 4)), 64u) << "the write after a stall";
    EXPECT_EQ(board.outPackets(), (std::vector<Bytes>{pattern(20, 2), pattern(64, 4)}));
}

TEST_F(TolvaneUsb, AClientThatLeavesHasItsTransferCancelledAndNoLateAnswerReachesTheNext)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));

    // The program gives up a read after its time limit and shuts the connection down.
    Pipe read(devicePath(board), protocol::ReadPipeName);
    EXPECT_EQ(read.read(100ms), std::nullopt);
    EXPECT_TRUE(board.waitFor([&] { return board.discarded() == 1 && board.pending() == 0; }, Patience));
    board.holdOut(true);
    {
        Pipe write(devicePath(board), protocol::WritePipeName);
        EXPECT_EQ(write.write(pattern(64, 5), 100ms), std::nullopt);
        EXPECT_TRUE(board.waitFor([&] { return board.discarded() == 2 && board.pending() == 0; }, Patience));
    }
    board.holdOut(false);

    Pipe again(devicePath(board), protocol::ReadPipeName);
    board.queueIn({9, 9});
    EXPECT_EQ(again.read(), (Bytes{9, 9}));
    EXPECT_TRUE(board.outPackets().empty());
}

TEST_F(TolvaneUsb, ABoardTheUserMayNotOpenIsNamedOnceAndTheDriverKeepsServing)
{
    EmulatedUsbBoard& locked =
        m_testbed.plug({.sysname = "1-1", .bus = 1, .address = 4, .accessible = false});
    startDriver();
    std::string lines;
    EXPECT_TRUE(testsupport::waitUntil([&] { return !(lines = errors()).empty(); }, Patience));
    EmulatedUsbBoard& open = m_testbed.plug({.sysname = "1-2", .bus = 1, .address = 5});
    ASSERT_TRUE(waitPublished(open));
    lines = errors();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    EXPECT_NE(lines.find(locked.node()), std::string::npos) << lines;
    EXPECT_NE(lines.find("TAG+=\"uaccess\""), std::string::npos) << lines;
    EXPECT_FALSE(published(locked));
}

TEST_F(TolvaneUsb, SigtermWithTransfersInFlightWithdrawsEveryBoardAndExitsZero)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));
    Pipe read(devicePath(board), protocol::ReadPipeName);
    std::optional<Bytes> got;
    std::thread reader([&] { got = read.read(); });
    ASSERT_TRUE(board.waitFor([&] { return board.pending() == 1; }, Patience));
    m_driver->signal(SIGTERM);
    EXPECT_EQ(m_driver->waitForExit(Patience), 0);
    reader.join();
    EXPECT_EQ(got, Bytes{});
    EXPECT_FALSE(published(board));
}

TEST_F(TolvaneUsb, ProbeListsBoardShapedDevicesWithTheRuleToInstall)
{
    m_testbed.plug(
        {.sysname = "3-1", .bus = 3, .address = 7, .vendor = 0x1209, .product = 0x7701, .marked = false});
    const auto [output, status] = testsupport::runCommand(std::string(TOLVANE_USB_PROGRAM) + " --probe");
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("1209:7701 bus 003 device 007\n"), std::string::npos) << output;
    // The rule line is the installed template's, with the board's ids.
    std::string rule;
    for (std::size_t at = 0, end; at < output.size(); at = end + 1) {
        end = output.find('\n', at);
        if (output.compare(at, 10, "SUBSYSTEM=") == 0)
            rule = output.substr(at, end - at);
    }
    std::string expected;
    const std::string templateText = testsupport::readText(TOLVANE_RULE_TEMPLATE);
    for (std::size_t at = 0, end; at < templateText.size(); at = end + 1) {
        end = templateText.find('\n', at);
        if (templateText[at] != '#')
            expected = templateText.substr(at, end - at);
    }
    for (const auto& [placeholder, id] : {std::pair{"vvvv", "1209"}, std::pair{"pppp", "7701"}})
        expected.replace(expected.find(placeholder), 4, id);
    EXPECT_EQ(rule, expected);

    const struct
    {
        const char* arguments;
        int status;
        const char* firstLine;
    } cases[] = {
        {"--help", 0, "usage:"},
        {"--version", 0, "tolvane-usb 1.0.0.1"},
        {"--bogus", 2, "tolvane-usb: unknown option --bogus"},
    };
    for (const auto& c : cases) {
        const auto [text, code] =
            testsupport::runCommand(std::string(TOLVANE_USB_PROGRAM) + " " + c.arguments + " 2>&1");
        EXPECT_EQ(code, c.status) << c.arguments;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << c.arguments;
    }
}

} // namespace
