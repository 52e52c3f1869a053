// SPDX-License-Identifier: MIT

#include "platform/os/journal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

Journal::Journal(const std::string& socketPath)
{
    if (socketPath.empty() || socketPath.size() >= sizeof(m_address.sun_path))
        return;
    m_address.sun_family = AF_UNIX;
    std::memcpy(m_address.sun_path, socketPath.data(), socketPath.size());
    m_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size() + 1);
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
    return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool Journal::send(std::initializer_list<Field> fields) const
{
    if (!m_socket)
        return false;
    std::string entry;
    for (const auto& [key, value] : fields) {
        if (value.find('\n') != std::string_view::npos)
            return false;
        entry.append(key).append(1, '=').append(value).append(1, '\n');
    }
    return ::sendto(m_socket.get(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&m_address),
                    m_length) == static_cast<ssize_t>(entry.size());
}

} // namespace platform
