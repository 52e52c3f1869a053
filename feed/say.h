// SPDX-License-Identifier: MIT

#pragma once

#include <string>
#include <string_view>

namespace feed {

// One line on stderr, prefixed with the program's name, that never waits for whoever reads stderr (the
// journal's stream can fill as a pipe can). Any thread.
void say(const std::string& line);

// Before the process ends: writes what was said, unless stderr stays blocked for half a second.
void flushSaid();

// An event's syslog priority.
constexpr int JournalError = 3;
constexpr int JournalWarning = 4;
constexpr int JournalNotice = 5;

// An event an admin may look for: under systemd, a journal entry with its MESSAGE_ID (a 128-bit id in hex)
// and priority; else, or when the journal does not take it, a line as say() writes it. Never waits either.
void sayEvent(std::string_view messageId, int priority, const std::string& line);

} // namespace feed
