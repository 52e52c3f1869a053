// SPDX-License-Identifier: MIT

#include "platform/os/linelog.h"
#include "platform/os/uniquefd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct Pipe
{
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
    }

    // What the pipe holds: until the writer closes, or until it is empty when the reader end is non-blocking.
    std::string readAll()
    {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
            if (n <= 0)
                return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }

    platform::UniqueFd readEnd;
    platform::UniqueFd writeEnd;
};

} // namespace

TEST(LineLog, WritesLinesInTheOrderPosted)
{
    Pipe pipe;
    {
        platform::LineLog log(pipe.writeEnd.get());
        log.post("one");
        log.post("two");
        EXPECT_TRUE(log.flush(10s));
    }
    pipe.writeEnd.reset();
    EXPECT_EQ(pipe.readAll(), "one\ntwo\n");
}

// A reader that stops reading: posting goes on without waiting, the lines past the queue are dropped, and how
// many is said once the reader takes the log again.
TEST(LineLog, NeverWaitsForAReaderThatStopped)
{
    Pipe pipe;
    fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 4096);
    const std::string filler(200, 'x');
    platform::LineLog log(pipe.writeEnd.get(), 8);
    // Until the pipe is full and the writer stuck in it.
    int posted = 0;
    do
        log.post(filler);
    while (log.flush(1s) && ++posted < 1000);
    ASSERT_LT(posted, 1000) << "the pipe never filled";
    // Far more than the queue holds: a post that waited would never return here.
    for (int i = 0; i < 1000; ++i)
        log.post(filler);
    EXPECT_FALSE(log.flush(100ms));
    // Read again, the log catches up and reports its loss.
    fcntl(pipe.readEnd.get(), F_SETFL, O_NONBLOCK);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do
        text += pipe.readAll();
    while (!log.flush(20ms) && std::chrono::steady_clock::now() < deadline);
    log.post("after");
    EXPECT_TRUE(log.flush(10s));
    text += pipe.readAll();
    EXPECT_TRUE(text.ends_with("\nafter\n")) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_NE(text.find(" lines were dropped: the log was not read\n"), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++lines) {
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(line == filler || line == "after" ||
                    line.ends_with(" lines were dropped: the log was not read"))
            << "a line cut: " << line;
    }
    EXPECT_LT(lines, posted + 1000u) << "nothing was dropped";
}
