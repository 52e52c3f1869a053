// SPDX-License-Identifier: MIT

#include "driver/pipeserver.h"

#include "platform/os/trust.h"
#include "platform/os/unixaddress.h"
#include "protocol/guid.h"
#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using driver::Packet;
using driver::TransferId;

const protocol::Guid TestClass = {0x76543210, 0xBA98, 0xFEDC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Answers at once or holds every answer back, and keeps what the server asked of it.
class TestDevice : public driver::Device
{
public:
    bool hold = false;
    Packet readAnswer;
    std::uint32_t writeAnswer = 0;

    std::optional<Packet> read(const driver::Request& request) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_entered;
            m_enteredAt.push_back(std::chrono::steady_clock::now());
            m_changed.notify_all();
        }
        std::this_thread::sleep_for(busyFor.load());
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request.id);
        m_arrivals.push_back(request.arrival);
        m_changed.notify_all();
        return hold ? std::nullopt : std::optional(readAnswer);
    }
    std::optional<std::uint32_t> write(const driver::Request& request, const Packet& packet) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request.id);
        m_arrivals.push_back(request.arrival);
        m_written.emplace_back(packet.bytes.begin(), packet.bytes.begin() + packet.size);
        m_changed.notify_all();
        return hold ? std::nullopt : std::optional(writeAnswer);
    }
    void cancel(TransferId id) override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.push_back(id);
        m_changed.notify_all();
    }

    // The id of request number count (from 1), once it has come.
    std::optional<TransferId> request(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, 5s, [&] { return m_requests.size() >= count; }))
            return std::nullopt;
        return m_requests[count - 1];
    }
    // Set before a request comes: the device keeps the server busy that long with it.
    std::atomic<std::chrono::milliseconds> busyFor{std::chrono::milliseconds(0)};

    std::chrono::steady_clock::time_point arrival(std::size_t count)
    {
        std::lock_guard lock(m_mutex);
        return m_arrivals.at(count - 1);
    }
    std::chrono::steady_clock::time_point enteredAt(std::size_t count)
    {
        std::lock_guard lock(m_mutex);
        return m_enteredAt.at(count - 1);
    }
    // Once the server has begun with read number count (from 1).
    bool entered(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_entered >= count; });
    }
    std::size_t requestCount()
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }
    bool cancelled(TransferId id, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            return std::find(m_cancelled.begin(), m_cancelled.end(), id) != m_cancelled.end();
        });
    }
    std::vector<std::vector<std::uint8_t>> written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<TransferId> m_requests;
    std::size_t m_entered = 0;
    std::vector<std::chrono::steady_clock::time_point> m_enteredAt;
    std::vector<std::chrono::steady_clock::time_point> m_arrivals;
    std::vector<TransferId> m_cancelled;
    std::vector<std::vector<std::uint8_t>> m_written;
};

// A client's raw connection to one pipe of the device directory open as dirFd.
platform::UniqueFd connectPipe(int dirFd, const char* pipe)
{
    const auto address = platform::addressInDirectory(dirFd, pipe);
    platform::UniqueFd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!address || !sock ||
        connect(sock.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return platform::UniqueFd();
    return sock;
}

platform::UniqueFd connectPipe(const std::string& devicePath, const char* pipe)
{
    const platform::UniqueFd dir = platform::openDirectory(AT_FDCWD, devicePath.c_str());
    return dir ? connectPipe(dir.get(), pipe) : platform::UniqueFd();
}

// The next datagram within the limit: its bytes, or nothing on a timeout; an empty one at end of stream.
std::optional<std::vector<std::uint8_t>> receive(int fd, std::chrono::milliseconds limit = 5s)
{
    pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) != 1)
        return std::nullopt;
    std::vector<std::uint8_t> bytes(256);
    const ssize_t got = recv(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

class PipeServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        auto published = driver::PublishedInterface::publish(TestClass, "device", &error);
        ASSERT_TRUE(published) << error;
        path = published->devicePath();
        server = std::make_unique<driver::PipeServer>(std::move(published), device);
    }

    testsupport::TempRuntimeDir runtime;
    TestDevice device;
    std::string path;
    std::unique_ptr<driver::PipeServer> server;
};

TEST_F(PipeServerTest, AnswersReadsWithTheDevicePacketAndWritesWithItsCount)
{
    device.readAnswer.size = 10;
    for (std::size_t i = 0; i < device.readAnswer.size; ++i)
        device.readAnswer.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    device.writeAnswer = 0x01020304;

    const platform::UniqueFd read = connectPipe(path, protocol::ReadPipeName);
    const platform::UniqueFd write = connectPipe(path, protocol::WritePipeName);
    ASSERT_TRUE(read && write);
    ASSERT_EQ(send(read.get(), "?", 1, 0), 1);
    EXPECT_EQ(receive(read.get()),
              std::vector<std::uint8_t>({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9}));

    std::vector<std::uint8_t> report(64);
    report[0] = 0x5A;
    report[63] = 0xA5;
    ASSERT_EQ(send(write.get(), report.data(), report.size(), 0), 64);
    EXPECT_EQ(receive(write.get()), std::vector<std::uint8_t>({0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(device.written(), std::vector<std::vector<std::uint8_t>>{report});

    // Longer than any packet: answered 0 without reaching the device.
    const std::vector<std::uint8_t> oversized(65, 0x11);
    ASSERT_EQ(send(write.get(), oversized.data(), oversized.size(), 0), 65);
    EXPECT_EQ(receive(write.get()), std::vector<std::uint8_t>({0, 0, 0, 0}));
    EXPECT_EQ(device.written().size(), 1u);
}

TEST_F(PipeServerTest, HeldAnswerArrivesLaterAndAGoneClientCancelsItsTransfer)
{
    device.hold = true;
    const platform::UniqueFd first = connectPipe(path, protocol::ReadPipeName);
    ASSERT_TRUE(first);
    ASSERT_EQ(send(first.get(), "?", 1, 0), 1);
    const auto held = device.request(1);
    ASSERT_TRUE(held);
    EXPECT_EQ(receive(first.get(), 100ms), std::nullopt) << "a held answer is not sent";

    Packet late;
    late.size = 3;
    late.bytes = {7, 8, 9};
    server->completeRead(*held, late);
    EXPECT_EQ(receive(first.get()), std::vector<std::uint8_t>({7, 8, 9}));
    // Answered once only: a second answer for the same transfer goes nowhere.
    server->completeRead(*held, late);
    EXPECT_EQ(receive(first.get(), 100ms), std::nullopt);

    platform::UniqueFd second = connectPipe(path, protocol::WritePipeName);
    ASSERT_TRUE(second);
    const std::vector<std::uint8_t> report(64, 0x42);
    ASSERT_EQ(send(second.get(), report.data(), report.size(), 0), 64);
    const auto gone = device.request(2);
    ASSERT_TRUE(gone);
    second.reset();
    EXPECT_TRUE(device.cancelled(*gone));
    server->completeWrite(*gone, 64); // too late: dropped
    ASSERT_EQ(send(first.get(), "?", 1, 0), 1);
    // The device hears of requests in order: by the next one, a wrong cancel would have come.
    ASSERT_TRUE(device.request(3));
    EXPECT_FALSE(device.cancelled(*held, 0ms));
}

TEST_F(PipeServerTest, StoppingCancelsHeldTransfersClosesClientsAndWithdrawsTheInterface)
{
    device.hold = true;
    const platform::UniqueFd read = connectPipe(path, protocol::ReadPipeName);
    ASSERT_TRUE(read);
    ASSERT_EQ(send(read.get(), "?", 1, 0), 1);
    const auto held = device.request(1);
    ASSERT_TRUE(held);
    server.reset();
    EXPECT_TRUE(device.cancelled(*held));
    EXPECT_EQ(receive(read.get()), std::vector<std::uint8_t>{}) << "end of stream";
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A client running as another user reaches the socket (the test opens the way for it) and is refused.
TEST_F(PipeServerTest, ClientOfAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    device.readAnswer.size = 64;
    const int dir = open(path.c_str(), O_PATH | O_DIRECTORY); // inherited by the child
    ASSERT_GE(dir, 0);
    ASSERT_EQ(chmod(path.c_str(), 0711), 0);
    ASSERT_EQ(chmod((path + "/" + protocol::ReadPipeName).c_str(), 0777), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit 0: connected and refused (the connection ends unanswered); 1: served; 2: could not connect.
        if (seteuid(65534) != 0 || prctl(PR_SET_DUMPABLE, 1) != 0)
            _exit(2);
        const platform::UniqueFd sock = connectPipe(dir, protocol::ReadPipeName);
        if (!sock)
            _exit(2);
        if (send(sock.get(), "?", 1, MSG_NOSIGNAL) != 1)
            _exit(0); // closed by the server already
        const auto answer = receive(sock.get());
        _exit(answer && answer->empty() ? 0 : 1);
    }
    close(dir);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The same way in as ourselves is served.
    const platform::UniqueFd ours = connectPipe(path, protocol::ReadPipeName);
    ASSERT_TRUE(ours);
    ASSERT_EQ(send(ours.get(), "?", 1, 0), 1);
    const auto answer = receive(ours.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 64u);
    EXPECT_EQ(device.requestCount(), 1u) << "the refused client never reached the device";
}

// A server kept busy with one client still sees when the other's request came, as the kernel stamped it.
TEST_F(PipeServerTest, ArrivalIsWhenTheDatagramCameNotWhenTheServerGotToIt)
{
    device.readAnswer.size = 1;
    const platform::UniqueFd first = connectPipe(path, protocol::ReadPipeName);
    const platform::UniqueFd second = connectPipe(path, protocol::ReadPipeName);
    ASSERT_TRUE(first && second);
    // The kernel stamps a datagram only once the server has taken its connection: both are served once
    // before the server is kept busy.
    for (const int client : {first.get(), second.get()}) {
        ASSERT_EQ(send(client, "?", 1, 0), 1);
        ASSERT_TRUE(receive(client));
    }
    device.busyFor = 300ms;
    ASSERT_EQ(send(first.get(), "?", 1, 0), 1);
    ASSERT_TRUE(device.entered(3));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(second.get(), "?", 1, 0), 1);
    ASSERT_TRUE(device.request(4));
    ASSERT_GE(device.enteredAt(4) - sent, 150ms) << "the server got to it only after the first";
    // The kernel stamps on the real-time clock; carried over to the steady clock by two readings taken
    // one after the other, it may land microseconds early.
    EXPECT_GE(device.arrival(4), sent - 1ms);
    EXPECT_LT(device.arrival(4), sent + 100ms);
}

} // namespace
