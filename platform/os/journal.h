// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/uniquefd.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <utility>

namespace platform {

// Structured entries for systemd's journal (its native protocol: one datagram of KEY=value lines), sent
// without waiting, as the notify protocol is: a journal whose queue is full loses the entry, and the caller
// is told so that it can say it another way.
class Journal
{
public:
    using Field = std::pair<std::string_view, std::string_view>;

    explicit Journal(const std::string& socketPath = "/run/systemd/journal/socket");

    // Whether standard error is the journal's stream (JOURNAL_STREAM names its device and inode), so that an
    // entry sent here takes the place of a line there rather than doubling it.
    static bool standardErrorIsJournal();

    // Values may hold any bytes but a newline.
    bool send(std::initializer_list<Field> fields) const;

private:
    UniqueFd m_socket;
    sockaddr_un m_address{};
    socklen_t m_length = 0;
};

} // namespace platform
