// SPDX-License-Identifier: MIT

#pragma once

namespace platform {

// An eventfd that one thread signals and another waits on in poll, together with its other descriptors.
class WakeUp
{
public:
    // Throws std::system_error when no eventfd can be had.
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    int fd() const { return m_fd; }
    // From any thread, also a signal handler.
    void signal() const;
    // Readable until drained.
    bool signalled() const;
    void drain() const;

private:
    int m_fd;
};

} // namespace platform
