// SPDX-License-Identifier: MIT

#include "platform/os/sessionlock.h"
#include "platform/os/runtimedir.h"
#include "platform/os/trust.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

// Every early return leaves m_outcome at its initial Unavailable, which includes an empty name and
// one with a slash, since that would lead elsewhere.
SessionLock::SessionLock(const std::string& name)
{
    const std::string dir = runtimeDirectory();
    if (dir.empty() || name.empty() || name.find('/') != std::string::npos)
        return;
    const std::string path = dir + "/" + name + ".lock";
    // O_NONBLOCK: whatever stands in the lock's place, the open never waits.
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // Type and owner are read from the open descriptor, so the file checked is the file locked.
    if (m_fd < 0 || !isOurs(m_fd, S_IFREG)) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        return;
    }
    int rc;
    do
        rc = flock(m_fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        m_outcome = Outcome::Acquired;
        return;
    }
    m_outcome = errno == EWOULDBLOCK ? Outcome::HeldElsewhere : Outcome::Unavailable;
    close(m_fd);
    m_fd = -1;
}

SessionLock::~SessionLock()
{
    // The file stays behind: if it were unlinked, a newcomer could lock a fresh file while another
    // process still holds the old one.
    if (m_fd >= 0)
        close(m_fd);
}

} // namespace platform
