// SPDX-License-Identifier: MIT

#include "platform/os/linelog.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

// Short: the end of a feeder must not wait long for a log that nobody reads.
constexpr std::chrono::milliseconds EndBound{500};

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a closed or broken log loses the line, as it would lose any
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

// Shared with the writer, which may outlive the log when its descriptor never takes a line.
struct LineLog::Queue
{
    int fd;
    std::size_t capacity;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t dropped = 0;
    std::uint64_t posted = 0;
    std::uint64_t written = 0;
    bool ending = false;

    void writeLines()
    {
        std::unique_lock held(lock);
        for (;;) {
            changed.wait(held, [&] { return ending || !lines.empty(); });
            if (lines.empty())
                return;
            std::string text;
            std::uint64_t taken = 0;
            for (; !lines.empty(); lines.pop_front(), ++taken)
                text += lines.front() + '\n';
            if (dropped != 0)
                text +=
                    std::to_string(std::exchange(dropped, 0)) + " lines were dropped: the log was not read\n";
            held.unlock();
            writeAll(fd, text);
            held.lock();
            written += taken;
            changed.notify_all();
        }
    }
};

LineLog::LineLog(int fd, std::size_t capacity) : m_queue(std::make_shared<Queue>())
{
    m_queue->fd = fd;
    m_queue->capacity = capacity;
    try {
        std::thread([queue = m_queue] { queue->writeLines(); }).detach();
    } catch (const std::system_error& error) {
        // Lines are then only counted as dropped: the poster must not wait, nor fail, for its log.
        writeAll(fd, std::string("no thread for the log (") + error.what() + "): its lines are lost\n");
    }
}

LineLog::~LineLog()
{
    flush(EndBound);
    const std::lock_guard held(m_queue->lock);
    m_queue->ending = true;
    m_queue->changed.notify_all();
}

void LineLog::post(std::string line)
{
    const std::lock_guard held(m_queue->lock);
    if (m_queue->lines.size() >= m_queue->capacity) {
        ++m_queue->dropped;
        return;
    }
    m_queue->lines.push_back(std::move(line));
    ++m_queue->posted;
    m_queue->changed.notify_all();
}

bool LineLog::flush(std::chrono::milliseconds bound) const
{
    std::unique_lock held(m_queue->lock);
    const std::uint64_t target = m_queue->posted;
    return m_queue->changed.wait_for(held, bound, [&] { return m_queue->written >= target; });
}

} // namespace platform
