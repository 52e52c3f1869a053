// SPDX-License-Identifier: MIT

#include "board/controlserver.h"
#include "board/simulatedboard.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/boardcommands.h"
#include "tests/support/boardfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::command;
using testsupport::Pipe;
using Board = testsupport::BoardTest;

// A Unix stream socket bound at path: listening, or (listener false) connecting to it.
int unixSocket(const std::string& path, bool listener, int flags = 0)
{
    // SOCK_CLOEXEC keeps the descriptor from passing to a program started while a test runs; flags
    // adds to the type, as SOCK_NONBLOCK does for the backlog test below.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path with its terminating zero: snprintf cuts a longer one short,
    // and the socket would then be bound or looked up under the shortened name.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    // A backlog of 0 keeps the queue of connections waiting for accept as short as the system
    // allows, so that a few connects fill it.
    const bool done = listener ? bind(fd, raw, sizeof address) == 0 && listen(fd, 0) == 0
                               : connect(fd, raw, sizeof address) == 0;
    if (!done) {
        // Callers may read errno after a failure, so nothing that overwrites the reason left by
        // bind or connect belongs here.
        close(fd);
        return -1;
    }
    return fd;
}

// A script's connection to the control socket, sending raw bytes and taking reply lines.
class ControlClient
{
public:
    // A failed connect does not throw: it leaves m_fd at -1, which connected() tells from an open
    // socket.
    explicit ControlClient(const std::string& path) : m_fd(unixSocket(path, false)) {}
    ~ControlClient() { close(m_fd); }
    // The destructor closes m_fd, so a copy would close the same descriptor a second time, perhaps
    // after it had been given to another socket.
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& data) const
    {
        // MSG_NOSIGNAL turns a connection closed by the server into a failed send; the SIGPIPE
        // raised otherwise would end the whole test program. A send that takes only part of data
        // counts as failed too.
        return ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // The next reply line without its newline; none when no whole line came within limit.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s)
    {
        // The deadline is fixed once, so a reply that trickles in byte by byte cannot stretch the
        // wait beyond limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t end;
        while ((end = m_buffer.find('\n')) == std::string::npos) {
            // The cast drops fractions, so less than 1 ms left counts as none. The check for left
            // <= 0 comes before poll, which takes a negative timeout as waiting without end.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {m_fd, POLLIN, 0};
            char chunk[65536];
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            // A result of 0 means that the server closed the connection. A partial line stays in
            // m_buffer and is not passed off as a reply.
            const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
        std::string text = m_buffer.substr(0, end);
        // Only the line and its newline go. What came after them in the same read serves the next
        // call: "a\nb\n" gives "a", then "b" without touching the socket.
        m_buffer.erase(0, end + 1);
        return text;
    }

    // Reads until the board closes the connection; false when it does within the limit (the whole reply
    // never came: the connection was dropped before it ended with its "ok" line).
    bool drainedToTheEnd(std::chrono::milliseconds limit = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::string all = m_buffer;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready = {m_fd, POLLIN, 0};
            char chunk[65536];
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return true;
            const ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return all.find("\nok ") != std::string::npos;
            all.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
};

class ControlSocket : public Board
{
protected:
    // The server works on the board it is given, so the tests declare the board first and the
    // server is destroyed before it. A failed start is an EXPECT because ASSERT needs a function
    // returning void.
    std::unique_ptr<board::ControlServer> startControl(board::SimulatedBoard& simulated,
                                                       std::function<void()> onQuit = nullptr)
    {
        auto control = std::make_unique<board::ControlServer>(simulated, std::move(onQuit));
        std::string error;
        EXPECT_TRUE(control->start(m_path, &error)) << error;
        return control;
    }

    // m_dir belongs to the base fixture, which is complete before this member is initialised.
    const std::string m_path = m_dir.path() + "/board0.control";
};

// The cases share one connection, so a refusal must leave it usable, and a surplus reply would
// show up as a wrong answer to the next case.
TEST_F(ControlSocket, AnOverlongLineIsRefusedWholeHoweverItArrives)
{
    auto simulated = startBoard(options());
    auto control = startControl(*simulated);
    ControlClient client(m_path);
    ASSERT_TRUE(client.connected());
    const std::string tooLong = "error line too long (at most 1024 characters)";
    const struct
    {
        std::string sent;
        std::vector<std::string> replies;
    } cases[] = {
        // Its tail comes in a later read than its start.
        {std::string(4096, ' ') + "unplug\n", {tooLong}},
        // 3006 bytes in one read.
        {"inputs 1" + std::string(2998, ' ') + "\n", {tooLong}},
        // The next line in the same read is taken.
        {std::string(3000, 'x') + "\ninputs 2\n", {tooLong, "ok inputs=0x0002"}},
        // 1024 characters are a line (the '\r' of a "\r\n" is not counted); 1025 are not.
        {"inputs 3" + std::string(1016, ' ') + "\r\n", {"ok inputs=0x0003"}},
        {"inputs 4" + std::string(1017, ' ') + "\n", {tooLong}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.sent));
        for (const std::string& reply : c.replies)
            EXPECT_EQ(client.line(), reply) << c.sent.substr(0, 40);
    }
    // The last line accepted was "inputs 3". Had "inputs 1" or "inputs 4" been cut to length and
    // run, or the "unplug" behind the blanks taken for a line of its own, the replies or this
    // status would show it.
    ASSERT_TRUE(client.send("status\n"));
    const std::string status = client.line().value_or("");
    EXPECT_NE(status.find(" inputs=0x0003 "), std::string::npos) << status;
    EXPECT_NE(status.find(" plugged=1 "), std::string::npos) << status;
}

TEST_F(ControlSocket, AClientThatTakesNoRepliesGetsNoMoreLinesRunUntilItDoes)
{
    auto simulated = startBoard([&] {
        auto boardOptions = options();
        // With 200 reports kept and 200 written below, one "commands" line is answered by 200
        // reports and a closing "ok 200 of 200".
        boardOptions.recordLimit = 200;
        return boardOptions;
    }());
    {
        Pipe write(simulated->devicePath(), protocol::WritePipeName);
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(write.write(command({.word = protocol::WD_CMD_STOP})), 64u);
    }
    auto control = startControl(*simulated);

    // 400 replies of 200 reports each, far more than the socket holds, asked for in one send.
    ControlClient greedy(m_path);
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "commands\n";
    // The request is small, 400 lines of 9 bytes and one of 12, so it goes out whole although no
    // reply has been read yet.
    ASSERT_TRUE(greedy.send(lines + "inputs 0001\n"));
    // Connected after that send, so served after the server has read it.
    ControlClient other(m_path);
    // An answer here also shows that a client with unread replies does not hold up the others.
    ASSERT_TRUE(other.send("status\n"));
    const std::string status = other.line().value_or("no reply");
    EXPECT_NE(status.find(" inputs=0x0000 "), std::string::npos) << "a waiting line was run: " << status;

    int replies = 0;
    std::optional<std::string> line;
    // Report lines are passed over and only the closing line of each reply adds 1. The loop ends
    // at the answer to "inputs", at an error, or when no line comes within the 10 s of line().
    while ((line = greedy.line()) && !line->starts_with("ok inputs") && !line->starts_with("error"))
        replies += *line == "ok 200 of 200";
    EXPECT_EQ(replies, 400);
    EXPECT_EQ(line, "ok inputs=0x0001");
    EXPECT_EQ(simulated->status().inputs, 0x0001);
}

// Clients that ask for long replies and never read them: more of them than the board serves at once, and
// more than it holds replies for. A new client is served all the same, and the first of them, which has
// taken nothing for longest, is dropped rather than kept with its reply.
TEST_F(ControlSocket, ClientsThatNeverReadLockNobodyOutAndAreDroppedFirst)
{
    auto simulated = startBoard([&] {
        auto boardOptions = options();
        boardOptions.recordLimit = 20'000;
        return boardOptions;
    }());
    {
        Pipe write(simulated->devicePath(), protocol::WritePipeName);
        for (int i = 0; i < 20'000; ++i)
            ASSERT_EQ(write.write(command({.word = protocol::WD_CMD_STOP})), 64u);
    }
    auto control = startControl(*simulated);
    // About 3 MB a reply: 70 of them are past what the board holds for all its clients, and 70 clients past
    // how many it serves.
    std::vector<std::unique_ptr<ControlClient>> greedy;
    for (int i = 0; i < 70; ++i) {
        greedy.push_back(std::make_unique<ControlClient>(m_path));
        ASSERT_TRUE(greedy.back()->connected());
        ASSERT_TRUE(greedy.back()->send("commands\n"));
        // Its reply is under way before the next one asks.
        ControlClient probe(m_path);
        ASSERT_TRUE(probe.send("status\n"));
        ASSERT_TRUE(probe.line().has_value()) << "no answer with " << i + 1 << " greedy clients";
    }
    ControlClient late(m_path);
    ASSERT_TRUE(late.send("status\n"));
    EXPECT_TRUE(late.line().has_value()) << "ctl locked out";
    EXPECT_FALSE(greedy.front()->drainedToTheEnd()) << "the first greedy client was kept with its reply";
}

TEST_F(ControlSocket, QuitEndsTheBoardOnceItsReplyHasGoneOut)
{
    auto simulated = startBoard(options());
    // Declared before the server, so it outlives the callback that refers to it.
    std::promise<void> quitting;
    auto quit = quitting.get_future();
    auto control = startControl(*simulated, [&quitting] { quitting.set_value(); });
    ControlClient client(m_path);
    // Both lines go in one send, so the second can already be waiting when "quit" is run.
    ASSERT_TRUE(client.send("quit\ninputs 1\n"));
    EXPECT_EQ(client.line(), "ok quitting");
    EXPECT_EQ(quit.wait_for(10s), std::future_status::ready);
    control.reset(); // its thread has ended: whatever it would run has run
    EXPECT_EQ(simulated->status().inputs, 0) << "a line after quit was run";
}

TEST_F(ControlSocket, SendingGivesUpOnABoardThatTakesNoConnection)
{
    // A board whose backlog is full: it listens, but takes no connection.
    const int listener = unixSocket(m_path, true);
    ASSERT_GE(listener, 0);
    std::vector<int> waiting;
    // On a full queue a blocking connect would wait, while a non-blocking one fails at once with
    // EAGAIN and ends the loop. The sockets must stay open, for each holds its place in the queue.
    for (int fd; (fd = unixSocket(m_path, false, SOCK_NONBLOCK)) >= 0;)
        waiting.push_back(fd);
    ASSERT_EQ(errno, EAGAIN);

    // Run on a thread of its own, so that a call which ignores its 200 ms limit becomes a failed
    // check and not a hanging test.
    auto attempt = std::async(std::launch::async, [&] {
        std::string reply;
        std::string error;
        const bool answered = board::sendControlCommand(m_path, "status", &reply, &error, 200ms);
        return answered ? std::string("answered") : error;
    });
    const bool returned = attempt.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "still waiting to connect";
    // This has to come before get(), which would otherwise wait for as long as the connect does.
    close(listener); // lets a connect that still waits fail
    const std::string outcome = attempt.get();
    // After a late return the outcome may stem from closing the listener, so the message is only
    // checked when the call gave up by itself.
    if (returned)
        EXPECT_NE(outcome.find(m_path), std::string::npos) << outcome;
    for (int fd : waiting)
        close(fd);
}

} // namespace
