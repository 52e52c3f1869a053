// SPDX-License-Identifier: MIT

#pragma once

#include <initializer_list>
#include <signal.h>

namespace platform {

// Signals taken as data: blocked in the calling thread, and so in every thread it starts afterwards, and
// read from a signalfd. Construct it before any thread starts, or another thread may take a signal's
// default action and end the process.
class BlockedSignals
{
public:
    // Throws std::system_error when no signalfd can be had.
    explicit BlockedSignals(std::initializer_list<int> numbers);
    // Unblocks the signals again, dropping any that wait.
    ~BlockedSignals();
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

    // Readable while a signal waits; non-blocking.
    int fd() const { return m_fd; }
    // The number of the next signal that waits, or 0 when none does.
    int take() const;

private:
    sigset_t m_set;
    int m_fd;
};

} // namespace platform
