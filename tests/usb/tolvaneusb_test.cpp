// SPDX-License-Identifier: MIT

// tolvane-usb, the real program, against emulated boards: libusb and libudev in the driver are the real
// ones; only the kernel's side of the device nodes and the uevents are the emulation's.

#include "platform/os/pipehandle.h"
#include "platform/os/registrylayout.h"
#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"
#include "protocol/pipes.h"
#include "tests/support/childprocess.h"
#include "tests/support/emulatedusb.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

// Runs the driver as a child process while the test works both ends around it: the board, through
// queued answers and failures, and the clients, through the pipes the driver publishes. Bytes put
// in at one end are compared with what comes out at the other, so a test waits for the board to be
// published before it opens a pipe. Pipe makes one blocking transfer per call; RawClient talks to
// the bare socket, so several requests can be outstanding. Waits on the board's counters, not
// sleeps, put the steps in order.
Bytes pattern(std::size_t size, std::uint8_t first)
{
    Bytes bytes(size);
    // Values count up and wrap after 255. pattern(20, 2) holds 2 to 21, the first 20 bytes of
    // pattern(64, 2), which lets a test name the part of a packet that was moved.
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
        // An empty vector and nullopt mean different things to the tests: the first is a read that
        // completed without bytes, the second a read that did not complete.
        Bytes bytes(protocol::MaxPacketSize);
        std::uint32_t got = 0;
        if (!platform::readFile(m_handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &got,
                                limit))
            return std::nullopt;
        bytes.resize(got);
        return bytes;
    }
    // Gives the count reported as taken, which may be less than the size or 0; nullopt means that
    // the call itself failed, as when the limit passes.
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

// A client on one pipe that sends its requests as it likes, not one at a time as the program does.
class RawClient
{
public:
    RawClient(const std::string& devicePath, const char* name)
    {
        const platform::UniqueFd dir = platform::openDirectory(AT_FDCWD, devicePath.c_str());
        const auto address = dir ? platform::addressInDirectory(dir.get(), name) : std::nullopt;
        // SOCK_SEQPACKET keeps message boundaries: each send is one request and each recv takes
        // one whole answer, even when several are waiting.
        m_fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
        if (address && m_fd &&
            connect(m_fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
            m_fd.reset();
    }
    bool open() const { return static_cast<bool>(m_fd); }
    bool send(const Bytes& bytes) const
    {
        // MSG_NOSIGNAL turns a connection closed by the driver into a false result; otherwise
        // SIGPIPE would end the test program.
        return ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // The next answer; nothing when none came within the limit.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = Patience) const
    {
        // The poll carries the time limit, so the recv after it need not block. An empty result is
        // a message of no bytes or a closed connection.
        pollfd ready = {m_fd.get(), POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        Bytes bytes(protocol::MaxPacketSize);
        const ssize_t got = recv(m_fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (got < 0)
            return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }

private:
    platform::UniqueFd m_fd;
};

class TolvaneUsb : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, while the runtime directory and the error file in it
    // still exist.
    void TearDown() override
    {
        if (HasFailure() && m_driver)
            std::fprintf(stderr, "tolvane-usb's standard error:\n%s", errors().c_str());
    }

    // Called by the test, not by a SetUp, so that boards can be plugged before it, to be found at
    // startup, or after it, to be found by hotplug.
    void startDriver()
    {
        m_driver.emplace(TOLVANE_USB_PROGRAM, std::vector<std::string>{}, std::vector<std::string>{},
                         ChildProcess::OutputFiles{m_dir.path() + "/out", m_dir.path() + "/err"});
    }
    std::string errors() const { return testsupport::readText(m_dir.path() + "/err"); }

    // The entry is named after the port path, not the address: board 1-1.4 becomes usb-1-1.4.
    // published() builds the same name and must stay in step.
    static std::string devicePath(const EmulatedUsbBoard& board)
    {
        return platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/usb-" +
               board.spec().sysname;
    }
    // A class directory that cannot be opened counts as not published, so this can be polled at
    // any point of the driver's life.
    static bool published(const EmulatedUsbBoard& board)
    {
        const platform::UniqueFd classFd = platform::openClassDirectory(protocol::BoardInterfaceClass, false);
        return classFd && platform::instancePresent(classFd.get(), "usb-" + board.spec().sysname);
    }
    // Polls, since publishing is no change of the board and would not wake the board's own
    // waitFor. With present false it waits for the entry to go.
    static bool waitPublished(const EmulatedUsbBoard& board, bool present = true)
    {
        return testsupport::waitUntil([&] { return published(board) == present; }, Patience);
    }

    // The order matters: members are destroyed from the last up, so the driver object goes before
    // the testbed its board lives in, and the directory with its output files goes last.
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
    // An absence cannot be waited for, so it is checked once a board plugged later is out; by then
    // the driver has had its chance to publish this one.
    EXPECT_FALSE(published(unmarked));

    for (EmulatedUsbBoard* board : {&first, &second}) {
        Pipe read(devicePath(*board), protocol::ReadPipeName);
        Pipe write(devicePath(*board), protocol::WritePipeName);
        ASSERT_TRUE(read.open() && write.open());
        // The address as first byte sets the boards apart: the first answers 2 to 65, the second 5
        // to 68, so an answer from the wrong board would show.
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
        // A completed URB counts as pending until it is reaped. Starting from 0 makes the 1
        // awaited below stand for the new read.
        ASSERT_TRUE(first.waitFor([&] { return first.pending() == 0; }, Patience));
        std::optional<Bytes> got;
        std::thread reader([&] { got = read.read(); });
        EXPECT_TRUE(first.waitFor([&] { return first.pending() == 1; }, Patience));
        m_testbed.unplug(first);
        reader.join();
        // Empty, not nullopt: the unplug has to end the read itself, well before the time limit
        // would.
        EXPECT_EQ(got, Bytes{});
        EXPECT_TRUE(waitPublished(first, false));
    }
    EXPECT_TRUE(published(second));
    m_testbed.replug(first);
    ASSERT_TRUE(waitPublished(first));
    // The name is the same but the device is new, so the pipe is opened again; the earlier one
    // closed with its block.
    Pipe read(devicePath(first), protocol::ReadPipeName);
    first.queueIn({1, 2, 3});
    EXPECT_EQ(read.read(), (Bytes{1, 2, 3}));

    m_driver->signal(SIGTERM);
    EXPECT_EQ(m_driver->waitForExit(Patience), 0);
    EXPECT_FALSE(published(first) || published(second));
    // An unmarked board, an unplug, a replug and a SIGTERM are all ordinary events, so none of
    // them may leave a message.
    EXPECT_EQ(errors(), "");
}

TEST_F(TolvaneUsb, ShortTransfersMoveWhatTheDeviceMoved)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));
    Pipe read(devicePath(board), protocol::ReadPipeName);
    Pipe write(devicePath(board), protocol::WritePipeName);

    // A size of 0 is a valid answer: the read must end with no bytes and not be tried again, as no
    // further answer is queued. 63 is one byte short of a full packet.
    for (const std::size_t size : {0u, 10u, 63u}) {
        board.queueIn(pattern(size, 7));
        EXPECT_EQ(read.read(), pattern(size, 7)) << size;
    }
    board.limitNextOut(20);
    // The driver reports the 20 bytes and leaves the other 44 to the caller. Sending the rest
    // itself would show as a second entry in outPackets.
    EXPECT_EQ(write.write(pattern(64, 2)), 20u);
    EXPECT_EQ(board.outPackets(), std::vector<Bytes>{pattern(20, 2)});
}

// One glitch on the bus must not cost a computer its reset-free run: the transfer goes once more. Two in a
// row move nothing, and so does a board gone, without a second try that would take the next answer.
TEST_F(TolvaneUsb, AGlitchIsTriedOnceMoreButNotTwiceNorOnABoardGone)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));
    Pipe read(devicePath(board), protocol::ReadPipeName);
    Pipe write(devicePath(board), protocol::WritePipeName);

    const struct
    {
        const char* name;
        int status;
        bool triedAgain;
        bool onWrite; // babble is the board sending more than asked for: reads only
    } cases[] = {
        {"stall", -EPIPE, true, true},
        {"babble", -EOVERFLOW, true, false},
        {"transmission error", -EPROTO, true, true},
        {"board gone", -ENODEV, false, true},
    };
    std::uint8_t seed = 0;
    for (const auto& c : cases) {
        for (const int failures : {1, 2}) {
            // One failure is enough to show that a board gone is not tried again. A second one
            // would stay queued and spoil the read that follows.
            if (!c.triedAgain && failures == 2)
                continue;
            SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(failures));
            const bool riddenOut = c.triedAgain && failures == 1;

            // The seed grows by 3 each round, giving 3 to 66, then 6 to 69, so an answer left over
            // from an earlier round cannot pass for this one.
            const Bytes status = pattern(64, seed += 3);
            // Failures and answers are taken in the order queued. With one stall the second try
            // meets the status; with two, both tries are used up and the status waits for the next
            // read. After a stall the driver must also clear the halt, or every later URB stalls
            // too.
            for (int i = 0; i < failures; ++i)
                board.queueInFailure(c.status);
            board.queueIn(status);
            EXPECT_EQ(read.read(), riddenOut ? status : Bytes{});
            // The answer was left for the next read, which the pipe still serves.
            if (!riddenOut)
                EXPECT_EQ(read.read(), status);

            if (!c.onWrite)
                continue;
            // The board's record grows over the whole test, so the packets so far are kept and one
            // is added below for comparison.
            std::vector<Bytes> sent = board.outPackets();
            const Bytes command = pattern(64, seed);
            for (int i = 0; i < failures; ++i)
                board.failNextOut(c.status);
            // A write that failed for good is answered with the count 0, not left to time out.
            EXPECT_EQ(write.write(command), riddenOut ? 64u : 0u);
            if (!riddenOut)
                EXPECT_EQ(write.write(command), 64u);
            // One packet is right in both cases: either the second try delivered it or the second
            // write did, and failed URBs deliver nothing.
            sent.push_back(command);
            EXPECT_EQ(board.outPackets(), sent) << "the board takes the command once";
        }
    }
    EXPECT_EQ(board.pending(), 0u);
}

TEST_F(TolvaneUsb, AClientHasOneTransferAtATimeOnAPipeAndCannotTakeAnothersAnswers)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));

    // A client that asks three times without waiting: the two extra reads move nothing at once and reach
    // no board, so its one transfer queues no others in front of the next client's.
    RawClient greedy(devicePath(board), protocol::ReadPipeName);
    ASSERT_TRUE(greedy.open());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(greedy.send({0}));
    // No answer is queued on the board yet, so these two can only be the refusals of the extra
    // reads; the first read is still in flight.
    EXPECT_EQ(greedy.receive(), Bytes{});
    EXPECT_EQ(greedy.receive(), Bytes{});
    EXPECT_EQ(board.pending(), 1u);

    Pipe other(devicePath(board), protocol::ReadPipeName);
    std::optional<Bytes> got;
    std::thread reader([&] { got = other.read(); });
    // Fixes the order before any answer exists: the greedy client's URB was submitted first and
    // takes pattern(64, 1), the other's takes pattern(64, 2).
    EXPECT_TRUE(board.waitFor([&] { return board.pending() == 2; }, Patience));
    board.queueIn(pattern(64, 1));
    board.queueIn(pattern(64, 2));
    reader.join();
    EXPECT_EQ(greedy.receive(), pattern(64, 1)) << "the first read still gets its answer";
    EXPECT_EQ(got, pattern(64, 2));

    // Writes alike: the extra is answered with the count 0 and never reaches the board.
    board.holdOut(true);
    RawClient writer(devicePath(board), protocol::WritePipeName);
    ASSERT_TRUE(writer.open());
    ASSERT_TRUE(writer.send(pattern(64, 3)));
    // The first write must be in flight before the second is sent, so that the second is surely
    // the extra one.
    ASSERT_TRUE(board.waitFor([&] { return board.pending() == 1; }, Patience));
    ASSERT_TRUE(writer.send(pattern(64, 4)));
    // A write's answer is its count in four bytes, lowest first: {64, 0, 0, 0} below is 64.
    EXPECT_EQ(writer.receive(), (Bytes{0, 0, 0, 0}));
    board.holdOut(false);
    EXPECT_EQ(writer.receive(), (Bytes{64, 0, 0, 0}));
    EXPECT_EQ(board.outPackets(), std::vector<Bytes>{pattern(64, 3)});
}

TEST_F(TolvaneUsb, AClientThatLeavesHasItsTransferCancelledAndNoLateAnswerReachesTheNext)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));

    // The program gives up a read after its time limit and shuts the connection down.
    Pipe read(devicePath(board), protocol::ReadPipeName);
    EXPECT_EQ(read.read(100ms), std::nullopt);
    // Both conditions are needed: discarded tells that the URB was cancelled, pending that the
    // driver has reaped it as well. The discarded count is never reset, hence the 2 further down.
    EXPECT_TRUE(board.waitFor([&] { return board.discarded() == 1 && board.pending() == 0; }, Patience));
    // Without the hold the board would take the bytes at once and the write could not run into its
    // limit.
    board.holdOut(true);
    {
        Pipe write(devicePath(board), protocol::WritePipeName);
        EXPECT_EQ(write.write(pattern(64, 5), 100ms), std::nullopt);
        EXPECT_TRUE(board.waitFor([&] { return board.discarded() == 2 && board.pending() == 0; }, Patience));
    }
    // Were the abandoned write still alive, it would be delivered now; the empty outPackets at the
    // end rules that out.
    board.holdOut(false);

    Pipe again(devicePath(board), protocol::ReadPipeName);
    // A URB left by the abandoned read would be first in line and take these bytes, and the new
    // read would get nothing.
    board.queueIn({9, 9});
    EXPECT_EQ(again.read(), (Bytes{9, 9}));
    EXPECT_TRUE(board.outPackets().empty());
}

TEST_F(TolvaneUsb, ABoardThatCannotBeOpenedIsNamedOnceWithWhyAndTheDriverKeepsServing)
{
    const struct
    {
        UsbBoardSpec spec;
        std::vector<std::string> says;
    } cases[] = {
        // Either rule may be the one missing: the desktop's for a user at the seat, the system's for the
        // system service.
        {{.sysname = "1-1", .bus = 1, .address = 4, .accessible = false},
         {"permission denied", "TAG+=\"uaccess\"", "OWNER=\"tolvane\""}},
        {{.sysname = "1-3", .bus = 1, .address = 6, .leaving = true},
         {"the board was unplugged while it was being opened"}},
    };
    std::vector<EmulatedUsbBoard*> boards;
    for (const auto& c : cases)
        boards.push_back(&m_testbed.plug(c.spec));
    startDriver();
    std::string lines;
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            lines = errors();
            // Counts line ends, so a line still being written is not taken for complete.
            return std::count(lines.begin(), lines.end(), '\n') >= 2;
        },
        Patience));
    EmulatedUsbBoard& open = m_testbed.plug({.sysname = "1-2", .bus = 1, .address = 5});
    ASSERT_TRUE(waitPublished(open));
    // Read again after another board was published, which gives a repeated complaint time to
    // appear; the count must still be 2.
    lines = errors();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    for (std::size_t i = 0; i < boards.size(); ++i) {
        // Each line is found by its board's node, so the order in which the driver met the boards
        // does not matter.
        const std::size_t at = lines.find(boards[i]->node() + ":");
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        for (const std::string& words : cases[i].says)
            EXPECT_NE(line.find(words), std::string::npos) << line;
        EXPECT_FALSE(published(*boards[i]));
    }
}

TEST_F(TolvaneUsb, SigtermWithTransfersInFlightWithdrawsEveryBoardAndExitsZero)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    startDriver();
    ASSERT_TRUE(waitPublished(board));
    Pipe read(devicePath(board), protocol::ReadPipeName);
    std::optional<Bytes> got;
    std::thread reader([&] { got = read.read(); });
    // Without this wait the signal could arrive before the read had reached the board, and no
    // transfer would be in flight.
    ASSERT_TRUE(board.waitFor([&] { return board.pending() == 1; }, Patience));
    m_driver->signal(SIGTERM);
    EXPECT_EQ(m_driver->waitForExit(Patience), 0);
    reader.join();
    // The read ends with no bytes; nullopt would mean that it failed or ran out its limit after
    // the driver had gone.
    EXPECT_EQ(got, Bytes{});
    EXPECT_FALSE(published(board));
}

TEST_F(TolvaneUsb, ProbeListsBoardShapedDevicesWithTheRuleToInstall)
{
    // Left unmarked, because the probe has to find boards for which no rule is installed yet.
    m_testbed.plug(
        {.sysname = "3-1", .bus = 3, .address = 7, .vendor = 0x1209, .product = 0x7701, .marked = false});
    const auto [output, status] = testsupport::runCommand(std::string(TOLVANE_USB_PROGRAM) + " --probe");
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("1209:7701 bus 003 device 007\n"), std::string::npos) << output;
    // The rule line is the installed template's, with the board's ids.
    std::string rule;
    for (std::size_t at = 0, end; at < output.size(); at = end + 1) {
        end = output.find('\n', at);
        // Compares the ten characters of the prefix at the start of the line, so the word
        // elsewhere in a line does not count.
        if (output.compare(at, 10, "SUBSYSTEM=") == 0)
            rule = output.substr(at, end - at);
    }
    std::string expected;
    const std::string templateText = testsupport::readText(TOLVANE_RULE_TEMPLATE);
    for (std::size_t at = 0, end; at < templateText.size(); at = end + 1) {
        end = templateText.find('\n', at);
        // Skips the template's comment lines; of the others the last one is kept.
        if (templateText[at] != '#')
            expected = templateText.substr(at, end - at);
    }
    // Placeholders and ids are both four characters long. Only the first occurrence of each is
    // replaced.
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
        // Standard error is joined to the output, so the complaint about --bogus is checked in the
        // same way as the answers of the other options.
        const auto [text, code] =
            testsupport::runCommand(std::string(TOLVANE_USB_PROGRAM) + " " + c.arguments + " 2>&1");
        EXPECT_EQ(code, c.status) << c.arguments;
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine) << c.arguments;
    }
}

} // namespace
