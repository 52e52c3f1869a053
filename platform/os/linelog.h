// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform {

// Lines for a log descriptor (stderr: a journal's stream, a pipe, a terminal), written by a thread of their
// own, so that whoever posts one never waits for the reader: a journal that has stopped reading, a terminal
// held with Ctrl-S. While the queue is full, lines are dropped, and how many is said once there is room.
// Any thread may post.
class LineLog
{
public:
    explicit LineLog(int fd, std::size_t capacity = 64);
    // Writes what is queued within the bound; a writer still stuck then is left to the process's end.
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // line: without its newline.
    void post(std::string line);
    // Waits until every line posted so far is written, or the bound runs out: false then.
    bool flush(std::chrono::milliseconds bound) const;

private:
    struct Queue;
    std::shared_ptr<Queue> m_queue;
};

} // namespace platform
