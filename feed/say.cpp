// SPDX-License-Identifier: MIT

#include "feed/say.h"

#include "platform/os/linelog.h"

#include <unistd.h>

namespace feed {

void say(const std::string& line)
{
    static platform::LineLog log(STDERR_FILENO);
    log.post("tolvane-feed: " + line);
}

} // namespace feed
