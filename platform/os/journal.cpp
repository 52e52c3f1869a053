// SPDX-License-Identifier: MIT

#include "platform/os/journal.h"

#include "platform/os/unixaddress.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace platform {

// Sends each entry as one datagram on an unconnected, non-blocking socket, to an address worked
// out once here. A path that gives no address leaves the socket unset, and send() then returns
// false.
Journal::Journal(const std::string& socketPath)
{
    const auto address = namedSocketAddress(socketPath);
    if (!address)
        return;
    std::tie(m_address, m_length) = *address;
    m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool Journal::standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat status
    {
    };
    // Both numbers must be read: "8:1234" gives device 8 and inode 1234, while "8" alone fills one
    // and fails.
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool Journal::send(std::initializer_list<Field> fields) const
{
    if (!m_socket)
        return false;
    std::string entry;
    for (const auto& [key, value] : fields) {
        // A newline ends a field, so the rest of such a value would be read as a field of its own.
        if (value.find('\n') != std::string_view::npos)
            return false;
        entry.append(key).append(1, '=').append(value).append(1, '\n');
    }
    return ::sendto(m_socket.get(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&m_address),
                    m_length) == static_cast<ssize_t>(entry.size());
}

} // namespace platform
