// SPDX-License-Identifier: MIT

#pragma once

#include <string>

namespace platform {

// A named lock private to the user's session: an exclusive flock on a file named after the lock in the
// runtime directory. The kernel releases it when the holder ends in any way, SIGKILL included.
class SessionLock
{
public:
    enum class Outcome
    {
        Acquired,      // we hold it now
        HeldElsewhere, // another process holds it
        Unavailable,   // no safe place for it: go on without single-instance protection
    };

    // Tries once, without waiting.
    explicit SessionLock(const std::string& name);
    ~SessionLock();
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

    Outcome outcome() const { return m_outcome; }

private:
    int m_fd = -1;
    Outcome m_outcome = Outcome::Unavailable;
};

} // namespace platform
