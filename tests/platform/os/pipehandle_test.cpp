// SPDX-License-Identifier: MIT

#include "board/simulatedboard.h"
#include "driver/publishedinterface.h"
#include "platform/os/deviceregistry.h"
#include "platform/os/pipehandle.h"
#include "platform/os/registrylayout.h"
#include "platform/os/workerthread.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bound for a forced end. Sanitizers slow every step (unwinding most), so they get a margin.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto TerminateBound = 100ms;
#else
constexpr auto TerminateBound = 10ms;
#endif

struct Transfer
{
    bool answered = false;
    std::uint32_t count = 99;
};

Transfer readReport(platform::Handle handle, protocol::Report* bytes)
{
    Transfer transfer;
    transfer.answered = platform::readFile(handle, bytes->data(), protocol::ReportSize, &transfer.count);
    return transfer;
}

Transfer writeReport(platform::Handle handle, const protocol::Report& bytes)
{
    Transfer transfer;
    transfer.answered = platform::writeFile(handle, bytes.data(), protocol::ReportSize, &transfer.count);
    return transfer;
}

protocol::Report workedExample()
{
    protocol::Report bytes{};
    protocol::storeCommandWord(bytes.data(), protocol::WD_CMD_RUN);
    protocol::storeTimeout(bytes.data(), 1000);
    protocol::storeTimeoutPowerUp(bytes.data(), 600000);
    protocol::storeOption(bytes.data(), protocol::StartOnLaunchOffset, true);
    protocol::storeOutput(bytes.data(), 0, true);
    protocol::storeOutput(bytes.data(), 7, true);
    protocol::storeByte42(bytes.data());
    return bytes;
}

// Both pipes of an in-process board, opened through the platform layer as the program opens them.
class PipeTransfers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        board::BoardOptions options;
        options.instance = "pipes";
        options.eepromPath = m_dir.path() + "/pipes.eeprom";
        options.serial = {7, 0, 1, 255};
        m_board = std::make_unique<board::SimulatedBoard>(options);
        std::string error;
        ASSERT_TRUE(m_board->start(&error)) << error;
        m_read = open(protocol::ReadPipeName);
        m_write = open(protocol::WritePipeName);
        ASSERT_TRUE(platform::isOpen(m_read));
        ASSERT_TRUE(platform::isOpen(m_write));
    }
    void TearDown() override
    {
        platform::closeHandle(m_read);
        platform::closeHandle(m_write);
    }
    platform::Handle open(const char* pipe) const
    {
        return platform::createFile((m_board->devicePath() + "/" + pipe).c_str());
    }

    // Blocks a worker in a transfer the board never answers, ends it by force and gives the time from
    // terminate() to wait() returning. The pipe must move nothing afterwards.
    std::chrono::nanoseconds terminateHungTransfer(bool read)
    {
        const platform::Handle handle = open(read ? protocol::ReadPipeName : protocol::WritePipeName);
        read ? m_board->setReadHangs(true) : m_board->setWriteHangs(true);
        const std::size_t unanswered = m_board->status().unanswered;
        platform::WorkerThread worker([handle, read] {
            protocol::Report bytes{};
            read ? readReport(handle, &bytes) : writeReport(handle, bytes);
            return 0u;
        });
        worker.resume();
        // Once the board has taken the request, the worker is blocked on the answer.
        EXPECT_TRUE(
            m_board->waitUntil([&](const auto& status) { return status.unanswered > unanswered; }, 5s));
        EXPECT_FALSE(worker.wait(0ms));

        const auto terminated = Clock::now();
        worker.terminate(2);
        worker.wait(TerminateBound);
        const auto took = Clock::now() - terminated;
        EXPECT_TRUE(worker.wait(5s)); // nothing below may race a worker still on its way out
        EXPECT_EQ(worker.exitCode(), 2u);

        // A late answer must not be taken for the next one.
        m_board->clearFaults();
        protocol::Report bytes{};
        const Transfer after = read ? readReport(handle, &bytes) : writeReport(handle, bytes);
        EXPECT_FALSE(after.answered);
        EXPECT_EQ(after.count, 0u);
        platform::closeHandle(handle);
        return took;
    }

    testsupport::TempRuntimeDir m_dir;
    std::unique_ptr<board::SimulatedBoard> m_board;
    platform::Handle m_read = nullptr;
    platform::Handle m_write = nullptr;
};

TEST_F(PipeTransfers, WholeReportsGoBothWaysWithTheirContent)
{
    protocol::Report status{};
    // A read is answered before any command.
    Transfer transfer = readReport(m_read, &status);
    EXPECT_TRUE(transfer.answered);
    EXPECT_EQ(transfer.count, 64u);
    EXPECT_EQ(protocol::timeout(status.data()), 10000);

    const protocol::Report command = workedExample();
    transfer = writeReport(m_write, command);
    EXPECT_TRUE(transfer.answered);
    EXPECT_EQ(transfer.count, 64u);
    ASSERT_EQ(m_board->commandCount(), 1u);
    EXPECT_EQ(m_board->commands().at(0).bytes, command);
    EXPECT_EQ(m_board->outputs(), 0x81);

    m_board->setInputs(0x8001);
    transfer = readReport(m_read, &status);
    EXPECT_EQ(transfer.count, 64u);
    EXPECT_EQ(protocol::timeout(status.data()), 1000);
    EXPECT_EQ(protocol::timeoutPowerUp(status.data()), 600000);
    EXPECT_TRUE(protocol::option(status.data(), protocol::StartOnLaunchOffset));
    EXPECT_FALSE(protocol::option(status.data(), protocol::MinimizeOnLaunchOffset));
    EXPECT_EQ(protocol::serial(status.data()), (std::array<std::uint8_t, 4>{7, 0, 1, 255}));
    for (std::size_t input = 0; input < protocol::InputCount; ++input)
        EXPECT_EQ(protocol::input(status.data(), input), input == 0 || input == 15) << input;
}

TEST_F(PipeTransfers, ShortReadsAndWritesCountWhatTheBoardMoved)
{
    protocol::Report whole{};
    ASSERT_EQ(readReport(m_read, &whole).count, 64u);
    for (int n : {0, 10, 63}) {
        ASSERT_TRUE(m_board->setShortRead(n));
        ASSERT_TRUE(m_board->setShortWrite(n));
        protocol::Report status{};
        const Transfer read = readReport(m_read, &status);
        EXPECT_TRUE(read.answered) << n;
        EXPECT_EQ(read.count, static_cast<std::uint32_t>(n));
        EXPECT_TRUE(std::equal(status.begin(), status.begin() + n, whole.begin())) << n;
        const Transfer write = writeReport(m_write, protocol::Report{});
        EXPECT_TRUE(write.answered) << n;
        EXPECT_EQ(write.count, static_cast<std::uint32_t>(n));
    }
    m_board->clearFaults();
    protocol::Report status{};
    EXPECT_EQ(readReport(m_read, &status).count, 64u);
    EXPECT_EQ(writeReport(m_write, protocol::Report{}).count, 64u);
}

TEST_F(PipeTransfers, HungTransferOnATerminatedWorkerEndsAtOnceAndLeavesThePipeUnusable)
{
    for (bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "write");
        // Best of three: a loaded machine may hold either thread back now and then, but a worker that
        // does not unwind at once misses the bound every time.
        std::vector<std::chrono::nanoseconds> times;
        while (times.size() < 3 && (times.empty() || times.back() > TerminateBound))
            times.push_back(terminateHungTransfer(read));
        EXPECT_LE(times.back(), TerminateBound)
            << times.size() << " tries, the first took " << times[0].count() << " ns";
    }
    // The board itself serves on.
    const platform::Handle fresh = open(protocol::ReadPipeName);
    protocol::Report status{};
    EXPECT_EQ(readReport(fresh, &status).count, 64u);
    platform::closeHandle(fresh);
}

// Both transfers with a time limit: one the board answers, one it holds, then the pipe stays unusable.
TEST_F(PipeTransfers, ABoundedTransferGivesUpAtItsLimitAndLeavesThePipeUnusable)
{
    protocol::Report report = workedExample();
    const struct
    {
        const char* name;
        platform::Handle handle;
        void (board::SimulatedBoard::*hang)(bool);
        bool (*transfer)(platform::Handle, protocol::Report*, std::uint32_t*, std::chrono::milliseconds);
        Transfer (*unbounded)(platform::Handle, protocol::Report*);
    } cases[] = {
        {"read", m_read, &board::SimulatedBoard::setReadHangs,
         [](platform::Handle h, protocol::Report* r, std::uint32_t* n, std::chrono::milliseconds limit) {
             return platform::readFile(h, r->data(), protocol::ReportSize, n, limit);
         },
         [](platform::Handle h, protocol::Report* r) { return readReport(h, r); }},
        {"write", m_write, &board::SimulatedBoard::setWriteHangs,
         [](platform::Handle h, protocol::Report* r, std::uint32_t* n, std::chrono::milliseconds limit) {
             return platform::writeFile(h, r->data(), protocol::ReportSize, n, limit);
         },
         [](platform::Handle h, protocol::Report* r) { return writeReport(h, *r); }},
    };
    for (const auto& c : cases) {
        std::uint32_t count = 99;
        EXPECT_TRUE(c.transfer(c.handle, &report, &count, 2s)) << c.name;
        EXPECT_EQ(count, 64u) << c.name;

        (m_board.get()->*c.hang)(true);
        count = 99;
        const auto start = Clock::now();
        EXPECT_FALSE(c.transfer(c.handle, &report, &count, 200ms)) << c.name;
        const auto took = Clock::now() - start;
        EXPECT_EQ(count, 0u) << c.name;
        EXPECT_GE(took, 200ms) << c.name;
        EXPECT_LT(took, 2s) << c.name;
        // The board would answer the next request: the pipe must not ask it.
        m_board->clearFaults();
        const Transfer after = c.unbounded(c.handle, &report);
        EXPECT_FALSE(after.answered) << c.name;
        EXPECT_EQ(after.count, 0u) << c.name;
    }
}

TEST_F(PipeTransfers, UnpluggedBoardMovesNothingAndCannotBeOpened)
{
    const std::string path = m_board->devicePath();
    m_board->unplug();
    protocol::Report status{};
    const Transfer read = readReport(m_read, &status);
    EXPECT_FALSE(read.answered);
    EXPECT_EQ(read.count, 0u);
    const Transfer write = writeReport(m_write, workedExample());
    EXPECT_FALSE(write.answered);
    EXPECT_EQ(write.count, 0u);
    EXPECT_EQ(platform::createFile((path + "/PIPE00").c_str()), platform::InvalidHandle);
    EXPECT_EQ(m_board->commandCount(), 0u);

    std::string error;
    ASSERT_TRUE(m_board->plug(&error)) << error;
    const platform::Handle again = open(protocol::ReadPipeName);
    EXPECT_EQ(readReport(again, &status).count, 64u);
    platform::closeHandle(again);
}

// Runs one transfer on a worker, so that a transfer that hangs fails the test instead of stalling it.
Transfer transferOnWorker(platform::Handle handle, bool read)
{
    Transfer transfer;
    platform::WorkerThread worker([&] {
        protocol::Report bytes{};
        transfer = read ? readReport(handle, &bytes) : writeReport(handle, bytes);
        return 0u;
    });
    worker.resume();
    EXPECT_TRUE(worker.wait(5s)) << "the transfer hangs";
    return transfer;
}

// A driver of our own on raw sockets that answers the first request on one pipe twice, as a faulty
// driver might, and every later one once. Each answer carries its request's number: a status report
// full of it, or it as the count taken. Ends when its client has gone.
class TwiceAnsweringDriver
{
public:
    explicit TwiceAnsweringDriver(int pipe) : m_pipe(pipe)
    {
        std::string error;
        m_interface = driver::PublishedInterface::publish(protocol::BoardInterfaceClass, "twice", &error);
        EXPECT_TRUE(m_interface) << error;
        if (m_interface)
            m_thread = std::thread([this] { serve(); });
    }
    ~TwiceAnsweringDriver()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    TwiceAnsweringDriver(const TwiceAnsweringDriver&) = delete;
    TwiceAnsweringDriver& operator=(const TwiceAnsweringDriver&) = delete;

    std::string pipePath() const
    {
        return m_interface ? m_interface->devicePath() + "/" + protocol::PipeNames[m_pipe] : std::string();
    }
    // True once the second answer to the first request is on its way.
    bool answeredTwice() { return m_twice.wait_for(5s) == std::future_status::ready; }
    // The requests received so far, each answered before the next is read.
    unsigned requests() const { return m_requests; }

private:
    void serve()
    {
        pollfd listener = {m_interface->listener(m_pipe), POLLIN, 0};
        if (poll(&listener, 1, 10000) != 1)
            return;
        const platform::UniqueFd client(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        for (std::uint8_t number = 1; client; ++number) {
            pollfd request = {client.get(), POLLIN, 0};
            std::uint8_t bytes[protocol::MaxPacketSize];
            if (poll(&request, 1, 10000) != 1 || recv(client.get(), bytes, sizeof bytes, 0) <= 0)
                return;
            m_requests = number;
            answer(client.get(), number);
            if (number == 1) {
                answer(client.get(), number);
                m_answeredTwice.set_value();
            }
        }
    }
    void answer(int socket, std::uint8_t number) const
    {
        protocol::Report status;
        status.fill(number);
        const protocol::WriteAnswer taken = protocol::encodeWriteAnswer(number);
        if (m_pipe == protocol::ReadPipe)
            send(socket, status.data(), status.size(), MSG_NOSIGNAL);
        else
            send(socket, taken.data(), taken.size(), MSG_NOSIGNAL);
    }

    const int m_pipe;
    std::unique_ptr<driver::PublishedInterface> m_interface;
    std::promise<void> m_answeredTwice;
    std::future<void> m_twice = m_answeredTwice.get_future();
    std::atomic<unsigned> m_requests{0};
    std::thread m_thread;
};

TEST(UnaskedAnswer, FailsTheNextTransferAndLaterOnesStayInStep)
{
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "write");
        testsupport::TempRuntimeDir dir;
        TwiceAnsweringDriver driver(read ? protocol::ReadPipe : protocol::WritePipe);
        const platform::Handle handle = platform::createFile(driver.pipePath().c_str());
        ASSERT_TRUE(platform::isOpen(handle));
        // The number of the request each transfer was answered for, or 0 when it moved nothing.
        auto transfer = [&] {
            protocol::Report bytes{};
            const Transfer moved = read ? readReport(handle, &bytes) : writeReport(handle, bytes);
            EXPECT_EQ(moved.answered, moved.count != 0);
            return read ? (moved.count == protocol::ReportSize ? bytes[0] : 0u) : moved.count;
        };
        EXPECT_EQ(transfer(), 1u);
        ASSERT_TRUE(driver.answeredTwice());
        EXPECT_EQ(transfer(), 0u); // the stale answer is not taken for this one
        // Each later transfer takes the answer to its own request.
        for (int later = 0; later < 2; ++later) {
            const unsigned answered = transfer();
            EXPECT_EQ(answered, driver.requests());
        }
        platform::closeHandle(handle);
    }
}

TEST(KilledBoard, TransfersMoveNothingAndReturnPromptly)
{
    testsupport::TempRuntimeDir dir;
    const std::string path = platform::interfaceClassDirectory(protocol::BoardInterfaceClass) + "/killed";
    testsupport::ChildProcess child(
        TOLVANE_BOARD_PROGRAM, {"--instance", "killed", "--eeprom", dir.path() + "/killed.eeprom"}, {}, true);
    platform::Handle read = platform::InvalidHandle;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return platform::isOpen(read = platform::createFile((path + "/PIPE00").c_str())); }, 10s));
    const platform::Handle write = platform::createFile((path + "/PIPE01").c_str());
    ASSERT_TRUE(platform::isOpen(write));
    ASSERT_EQ(transferOnWorker(read, true).count, 64u);

    child.kill(); // SIGKILL, and reaped: its sockets are closed
    for (bool isRead : {true, false}) {
        const auto start = Clock::now();
        const Transfer transfer = transferOnWorker(isRead ? read : write, isRead);
        EXPECT_FALSE(transfer.answered) << isRead;
        EXPECT_EQ(transfer.count, 0u) << isRead;
        EXPECT_LT(Clock::now() - start, 1s) << isRead;
    }
    platform::closeHandle(read);
    platform::closeHandle(write);

    // The entry left behind is not present, and the next board of that name replaces it.
    EXPECT_EQ(platform::createFile((path + "/PIPE00").c_str()), platform::InvalidHandle);
    board::BoardOptions options;
    options.instance = "killed";
    options.eepromPath = dir.path() + "/killed.eeprom";
    board::SimulatedBoard next(options);
    std::string error;
    EXPECT_TRUE(next.start(&error)) << error;
    EXPECT_EQ(next.devicePath(), path);
}

} // namespace
