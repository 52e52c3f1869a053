// SPDX-License-Identifier: MIT

// tolvane-feed: feeds the watchdog board from boot, without a desktop, as a system service.

#include "feed/feedconfig.h"
#include "feed/feeder.h"
#include "feed/healthmonitor.h"
#include "feed/say.h"
#include "platform/os/blockedsignals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#include <thread>

namespace {

constexpr const char* DefaultConfig = TOLVANE_FEED_CONFIG;

const char Usage[] = R"(Usage: tolvane-feed [--config FILE] [--outputs 0xHH]
       tolvane-feed [--config FILE] --check-config
       tolvane-feed --status
Feeds the Tolvane watchdog board found in $XDG_RUNTIME_DIR with run commands while the
health checks of its configuration pass, until it is told to end (SIGTERM, SIGINT, SIGHUP),
then stops the board's watchdog. Meant to run as a system service (tolvane-feed.service).

  --config FILE   the health checks and actions (default )" TOLVANE_FEED_CONFIG R"()
  --check-config  print what the configuration checks and exit: 0, or 1 on any error
  --outputs 0xHH  the outputs OUT1..OUT8 to set, bit 0 being OUT1 (default: the
                  configuration's outputs, else 0x00)
  --status        print the board's status once and exit, sending it no command
  --help          show this text and exit
  --version       show the version and exit

See tolvane-feed(1) and tolvane-feed.conf(5).
)";

// Returns the exit status for main to pass on: 2 for a wrong command line, distinct from the 1 of
// a failed run or an unreadable board.
int usageError(const std::string& text)
{
    std::fprintf(stderr, "tolvane-feed: %s\nTry 'tolvane-feed --help' for more information.\n", text.c_str());
    return 2;
}

// A runtime with a large static TLS (a sanitizer's) cannot start threads that small: it keeps the default.
void useSmallThreadStacks()
{
    constexpr std::size_t ThreadStack = 256 * 1024;
    pthread_attr_t previous;
    pthread_attr_t small;
    if (pthread_getattr_default_np(&previous) != 0)
        return;
    if (pthread_attr_init(&small) == 0) {
        if (pthread_attr_setstacksize(&small, ThreadStack) == 0 && pthread_setattr_default_np(&small) == 0) {
            try {
                std::thread([] {}).join();
            } catch (const std::system_error&) {
                pthread_setattr_default_np(&previous);
            }
        }
        pthread_attr_destroy(&small);
    }
    pthread_attr_destroy(&previous);
}

// Paged out, the feeder would wait on the disk while the board counts down. Only the pages it touches
// are locked, so the lock costs what it uses; but every mapping counts against RLIMIT_MEMLOCK in full, and
// a mapping past it fails, so the threads started after this (the log, the health checks) get small stacks
// and share one malloc arena rather than 8 MiB and 64 MiB each.
std::string lockMemory()
{
    mallopt(M_ARENA_MAX, 1);
    useSmallThreadStacks();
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

// The first folder of the unit's StateDirectory=, which systemd passes in $STATE_DIRECTORY.
std::string stateDirectory()
{
    const char* directories = std::getenv("STATE_DIRECTORY");
    const std::string_view all = directories ? directories : "";
    return std::string(all.substr(0, all.find(':')));
}

// What --check-config prints: the problems on stderr, what counts on stdout.
int checkConfig(const std::string& path)
{
    const feed::ParsedConfig parsed = feed::readFeedConfig(path);
    for (const auto* messages : {&parsed.warnings, &parsed.errors})
        for (const feed::ConfigMessage& message : *messages)
            std::fprintf(stderr, "%s\n", feed::formatMessage(path, message).c_str());
    if (!parsed.errors.empty())
        return 1;
    std::fputs(feed::describeConfig(parsed.config).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<std::uint8_t> outputs;
    std::string configPath = DefaultConfig;
    bool status = false;
    bool check = false;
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
        const auto value = [&](std::string_view option) -> std::optional<std::string_view> {
            if (argument.starts_with(std::string(option) + "="))
                return argument.substr(option.size() + 1);
            if (argument != option || i + 1 == argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        if (argument == "--status") {
            status = true;
        } else if (argument == "--check-config") {
            check = true;
        } else if (argument == "--config" || argument.starts_with("--config=")) {
            const auto file = value("--config");
            if (!file || file->empty())
                return usageError("--config takes a file");
            configPath = *file;
        } else if (argument == "--outputs" || argument.starts_with("--outputs=")) {
            const auto text = value("--outputs");
            if (!text)
                return usageError("--outputs takes a value, as 0xHH");
            std::uint8_t given = 0;
            if (!feed::parseOutputs(*text, &given))
                return usageError("--outputs takes 0x00 to 0xFF, not '" + std::string(*text) + "'");
            outputs = given;
        } else {
            return usageError("unknown option '" + std::string(argument) + "'");
        }
    }
    if (check)
        return checkConfig(configPath);

    // A log reader that goes away must not end the feeder: its lines are lost, the board is still fed.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so none takes a signal's default action.
    const platform::BlockedSignals signals({SIGTERM, SIGINT, SIGHUP});
    if (status)
        return feed::Feeder(signals, {}).printStatus();

    feed::say(lockMemory());
    // A bad file must not reset the machine at every start: it is fed as without one, and told why.
    feed::ParsedConfig parsed = feed::readFeedConfig(configPath);
    for (const feed::ConfigMessage& warning : parsed.warnings)
        feed::say(feed::formatMessage(configPath, warning));
    for (const feed::ConfigMessage& error : parsed.errors)
        feed::say(feed::formatMessage(configPath, error));
    feed::Feeder::Options options;
    if (!parsed.errors.empty()) {
        options.healthOff = feed::formatMessage(configPath, parsed.errors.front());
        feed::say("no health checks: " + configPath + " has " + std::to_string(parsed.errors.size()) +
                  " error(s); the board is fed as without it");
        parsed.config = {};
    }
    options.outputs = outputs.value_or(parsed.config.outputs.value_or(0));
    options.shutdownTimeout = parsed.config.shutdownTimeout;
    std::optional<feed::HealthMonitor> health;
    if (!parsed.config.checks.empty())
        options.health = &health.emplace(parsed.config, stateDirectory());
    const int result = feed::Feeder(signals, options).run();
    feed::flushSaid();
    return result;
}
