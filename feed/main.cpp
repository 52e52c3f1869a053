// SPDX-License-Identifier: MIT

// tolvane-feed: feeds the watchdog board from boot, without a desktop, as a system service.

#include "feed/feeder.h"
#include "feed/say.h"
#include "platform/os/blockedsignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>

namespace {

const char Usage[] = R"(Usage: tolvane-feed [--outputs 0xHH]
       tolvane-feed --status
Feeds the Tolvane watchdog board found in $XDG_RUNTIME_DIR with run commands until it is
told to end (SIGTERM, SIGINT, SIGHUP), then stops the board's watchdog. Meant to run as a
system service (tolvane-feed.service).

  --outputs 0xHH  the outputs OUT1..OUT8 to set, bit 0 being OUT1 (default 0x00)
  --status        print the board's status once and exit, sending it no command
  --help          show this text and exit
  --version       show the version and exit

See tolvane-feed(1).
)";

int usageError(const std::string& text)
{
    std::fprintf(stderr, "tolvane-feed: %s\nTry 'tolvane-feed --help' for more information.\n", text.c_str());
    return 2;
}

// 0x00..0xFF, or 0..255 in decimal.
bool parseOutputs(std::string_view text, std::uint8_t* outputs)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        text.remove_prefix(2);
    if (text.empty() || text.size() > (hex ? 2u : 3u))
        return false;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0)
            return false;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    }
    if (value > 0xFF)
        return false;
    *outputs = static_cast<std::uint8_t>(value);
    return true;
}

// Paged out, the feeder would wait on the disk while the board counts down. Only the pages it touches
// are locked, so the lock costs what it uses.
std::string lockMemory()
{
    if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0)
        return "memory locked";
    const int error = errno;
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    std::string text = std::string("memory not locked: ") + std::strerror(error);
    if (limit.rlim_cur != RLIM_INFINITY)
        text += " (RLIMIT_MEMLOCK " + std::to_string(limit.rlim_cur / 1024) + " KiB)";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint8_t outputs = 0;
    bool status = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::puts("tolvane-feed " TOLVANE_VERSION);
            return 0;
        }
        if (argument == "--status") {
            status = true;
        } else if (argument == "--outputs" || argument.starts_with("--outputs=")) {
            const bool joined = argument.starts_with("--outputs=");
            if (!joined && i + 1 == argc)
                return usageError("--outputs takes a value, as 0xHH");
            const std::string_view value = joined ? argument.substr(10) : std::string_view(argv[++i]);
            if (!parseOutputs(value, &outputs))
                return usageError("--outputs takes 0x00 to 0xFF, not '" + std::string(value) + "'");
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }

    // A log reader that goes away must not end the feeder: its lines are lost, the board is still fed.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so none takes a signal's default action.
    const platform::BlockedSignals signals({SIGTERM, SIGINT, SIGHUP});
    feed::Feeder feeder(signals, outputs);
    if (status)
        return feeder.printStatus();
    feed::say(lockMemory());
    return feeder.run();
}
