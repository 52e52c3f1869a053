// SPDX-License-Identifier: MIT

#include "feed/say.h"

#include "platform/os/journal.h"
#include "platform/os/linelog.h"

#include <unistd.h>

namespace feed {

namespace {

// Never destroyed: a check's thread that outlives main may still say something.
platform::LineLog& log()
{
    static auto* const log = new platform::LineLog(STDERR_FILENO);
    return *log;
}

} // namespace

void say(const std::string& line)
{
    log().post("tolvane-feed: " + line);
}

void flushSaid()
{
    log().flush(std::chrono::milliseconds(500));
}

void sayEvent(std::string_view messageId, int priority, const std::string& line)
{
    static const bool toJournal = platform::Journal::standardErrorIsJournal();
    // Never destroyed, as the log.
    static const auto* const journal = new platform::Journal;
    const std::string level(1, static_cast<char>('0' + priority));
    if (toJournal && journal->send({{"MESSAGE_ID", messageId},
                                    {"PRIORITY", level},
                                    {"SYSLOG_IDENTIFIER", "tolvane-feed"},
                                    {"MESSAGE", line}}))
        return;
    say(line);
}

} // namespace feed
