// SPDX-License-Identifier: MIT

#include "feed/feeder.h"

#include "feed/boardstatus.h"
#include "feed/healthmonitor.h"
#include "feed/say.h"
#include "feed/textfields.h"
#include "platform/os/deadline.h"
#include "platform/os/logindsleep.h"
#include "platform/os/runtimedir.h"
#include "platform/os/shutdownwatch.h"
#include "platform/os/threadpriority.h"
#include "protocol/pipes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <system_error>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace feed {

namespace {

using namespace std::chrono_literals;

// A board that appears is taken within this long.
constexpr auto BoardLookInterval = 500ms;
constexpr auto FirstReadLimit = 2s;
constexpr std::string_view ShutdownStalledId = "10ecce24e80d472fae882f56369a32b2";

// The window's texts take several lines; a log takes one.
std::string oneLine(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string count(std::uint32_t bytes)
{
    return std::to_string(bytes);
}

// The service manager's watchdog, once the board's timeout is known: a stuck feeder is killed and started
// again while the board still waits, which costs about 750 ms (systemd's timers keep a 250 ms grid, for the
// kill and again for the start, then a cycle to the first write). Never below 200 ms, or a machine under
// load would have a healthy feeder killed; up to half the timeout, so a slow start still has time.
std::uint64_t watchdogFor(std::int32_t timeoutMs)
{
    constexpr std::int32_t RestartCostMs = 750;
    constexpr std::int32_t FloorMs = 200;
    return static_cast<std::uint64_t>(std::max(FloorMs, std::min(timeoutMs / 2, timeoutMs - RestartCostMs))) *
           1000;
}

// The notify states not taken yet, with those of state in place of older ones of the same name.
std::string mergeStates(const std::string& untold, const std::string& state)
{
    std::vector<std::string_view> merged = linesOf(untold);
    for (const std::string_view line : linesOf(state)) {
        const std::string_view name = line.substr(0, line.find('=') + 1);
        std::erase_if(merged, [&](std::string_view older) { return older.starts_with(name); });
        merged.push_back(line);
    }
    std::string text;
    for (const std::string_view line : merged)
        text.append(text.empty() ? "" : "\n").append(line);
    return text;
}

} // namespace

Feeder::Feeder(const platform::BlockedSignals& signals, Options options)
    : m_signals(signals), m_options(std::move(options)),
      m_healthStatus(m_options.healthOff.empty() ? "" : "no health checks: " + m_options.healthOff)
{
}

int Feeder::run()
{
    platform::LogindSleep logind(
        "The watchdog board is stopped first, or it would reset the sleeping machine", [this](bool sleeping) {
            if (!sleeping) {
                m_sleep.wake();
                return;
            }
            m_sleep.announce();
            // Before the first cycle no command of ours went out: nothing to stop, the machine may sleep now.
            if (!m_link.anyPipeOpen() && m_sleep.takeStop())
                m_logind->release();
        });
    m_logind = &logind;
    platform::ShutdownWatch shutdown([this](const std::string& how) {
        m_shutdownSince = Clock::now();
        if (m_options.health)
            m_options.health->shutdownBegun();
        say("the system shuts down (" + how + "): the board is fed for at most " +
            std::to_string(m_options.shutdownTimeout.count()) + " s more");
    });
    m_shutdown = &shutdown;
    if (m_options.health)
        m_options.health->start();
    if (!waitForBoard())
        return 0;
    if (const auto failure = openBoard())
        return fail(*failure);
    const BoardLink::CommandFields fields = fieldsFromStatus();
    std::uint64_t watchdogUsec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0;
    bool ready = false;
    // Ends with run(): the request is bounded, and it must not outlive the feeder.
    std::jthread priorityRequest;
    CommandWordRule rule;
    Clock::time_point writeAt = Clock::now() + AfterRead;
    for (;;) {
        waitUntil(writeAt);
        if (!feeding()) {
            // Given up: no command, not even a stop, and the service manager still sees a feeder alive, so
            // that none started again feeds the machine that was given up.
            if (m_stopping) {
                say("ends without stopping the watchdog board: it resets the machine");
                return 0;
            }
            writeAt = Clock::now() + AfterWrite + AfterRead;
            updateStatus(false);
            tellServiceManager({}, watchdog);
            continue;
        }
        const bool asleep = m_sleep.asleep();
        m_link.storeCommandWord(m_stopping ? protocol::WD_CMD_STOP
                                           : rule.next(true, fields.startOnPowerUp, asleep));
        const BoardLink::Transfer written = m_link.writeCommand(fields);
        const Clock::time_point readAt = Clock::now() + AfterWrite;
        if (written.failed)
            return fail(fillIn(WriteErrorText, {count(written.count), count(protocol::ReportSize)}));
        if (m_stopping) {
            tellServiceManager("STOPPING=1", false);
            m_link.close();
            say("stopped the watchdog board");
            return 0;
        }
        if (m_sleep.stopWritten(asleep))
            logind.release();
        waitUntil(readAt);
        const BoardLink::Transfer read = m_link.readStatus();
        writeAt = Clock::now() + AfterRead;
        if (read.failed)
            return fail(fillIn(ReadErrorText, {count(read.count), count(protocol::ReportSize)}));
        if (!ready) {
            ready = true;
            m_boardStatus = "Feeding the watchdog board " + m_instance + ", timeout " +
                            std::to_string(fields.timeout) + " ms";
            tellServiceManager(
                "READY=1" +
                    (watchdog ? "\nWATCHDOG_USEC=" + std::to_string(watchdogFor(fields.timeout)) : ""),
                false);
            updateStatus(true);
            // Woken late, a feeder lets the period grow: ask for a better priority, and say what it got. From
            // another thread, as the bus may keep the asker for seconds; only now, as a feeder started again
            // must feed at once.
            try {
                priorityRequest = std::jthread([feeding = gettid()] {
                    say("feeding the board at " + platform::raiseThreadPriority(feeding, true));
                });
            } catch (const std::system_error& error) {
                say(std::string("feeding the board at its priority: no thread to ask for a better one (") +
                    error.what() + ")");
            }
        } else {
            updateStatus(false);
        }
        // From here, never from a timer: a feeder that is stuck must look stuck.
        tellServiceManager({}, watchdog);
    }
}

bool Feeder::feeding()
{
    if (m_gaveUp)
        return false;
    if (m_shutdownSince && Clock::now() - *m_shutdownSince >= m_options.shutdownTimeout) {
        sayEvent(ShutdownStalledId, JournalError,
                 "the shutdown has not ended within " + std::to_string(m_options.shutdownTimeout.count()) +
                     " s: no more run commands; the board resets the machine");
        m_gaveUp = true;
    } else if (m_options.health && !m_options.health->mayFeed()) {
        m_gaveUp = true;
    }
    return !m_gaveUp;
}

void Feeder::updateStatus(bool force)
{
    if (m_options.health) {
        if (auto summary = m_options.health->changedSummary()) {
            m_healthStatus = std::move(*summary);
            force = true;
        }
    }
    if (force && !m_boardStatus.empty())
        tellServiceManager("STATUS=" + m_boardStatus + (m_healthStatus.empty() ? "" : "; " + m_healthStatus),
                           false);
}

int Feeder::printStatus()
{
    if (!m_link.findDevice()) {
        say(NoBoardText);
        return 1;
    }
    if (!m_link.openReadPipe()) {
        say(fillIn(OpenReadErrorText, {protocol::ReadPipeName}));
        return 1;
    }
    const BoardLink::Transfer read = m_link.readStatus(FirstReadLimit);
    if (read.failed) {
        say(oneLine(fillIn(ReadErrorText, {count(read.count), count(protocol::ReportSize)})));
        return 1;
    }
    std::fputs(describeStatus(m_link.status()).c_str(), stdout);
    return 0;
}

bool Feeder::waitForBoard()
{
    bool said = false;
    while (!m_link.findDevice()) {
        if (!said) {
            const std::string directory = platform::runtimeDirectory();
            say("no watchdog board is present in " +
                (directory.empty() ? "(no runtime directory)" : directory) + "; waiting for one");
            said = true;
        }
        serveUntil(Clock::now() + BoardLookInterval);
        if (m_stopping)
            return false;
    }
    const std::string path = m_link.devicePath();
    m_instance = path.substr(path.rfind('/') + 1);
    return true;
}

std::optional<std::string> Feeder::openBoard()
{
    if (!m_link.openReadPipe())
        return fillIn(OpenReadErrorText, {protocol::ReadPipeName});
    if (!m_link.openWritePipe())
        return fillIn(OpenWriteErrorText, {protocol::WritePipeName});
    const BoardLink::Transfer read = m_link.readStatus(FirstReadLimit);
    if (read.failed)
        return fillIn(ReadErrorText, {count(read.count), count(protocol::ReportSize)});
    return std::nullopt;
}

BoardLink::CommandFields Feeder::fieldsFromStatus() const
{
    const protocol::Report status = m_link.status();
    BoardLink::CommandFields fields;
    fields.timeout = sliderValue(protocol::timeout(status.data()), WatchdogTimeoutRange);
    fields.timeoutPowerUp = sliderValue(protocol::timeoutPowerUp(status.data()), PowerUpTimeoutRange);
    fields.startOnLaunch = protocol::option(status.data(), protocol::StartOnLaunchOffset);
    fields.minimizeOnLaunch = protocol::option(status.data(), protocol::MinimizeOnLaunchOffset);
    fields.startOnPowerUp = protocol::option(status.data(), protocol::StartOnPowerUpOffset);
    for (std::size_t output = 0; output < protocol::OutputCount; ++output)
        fields.outputs[output] = (m_options.outputs >> output & 1) != 0;
    return fields;
}

void Feeder::serveUntil(Clock::time_point deadline)
{
    for (;;) {
        Clock::time_point until = deadline;
        for (const auto due : {m_logind->deadline(), m_shutdown->deadline()})
            if (due && *due < until)
                until = *due;
        // A source without a bus has -1, which poll skips.
        pollfd fds[] = {{m_signals.fd(), POLLIN, 0},
                        {m_logind->fd(), m_logind->events(), 0},
                        {m_shutdown->fd(), m_shutdown->events(), 0}};
        const timespec left = platform::timeLeftUntil(until);
        const int ready = ppoll(fds, 3, &left, nullptr);
        if (ready < 0 && errno != EINTR) {
            say(std::string("cannot wait: ") + std::strerror(errno));
            m_stopping = true;
            return;
        }
        if (fds[1].revents != 0 || until < deadline)
            m_logind->process();
        if (m_logind->problem() != m_logindProblem)
            sayLogindProblem();
        if (m_logind->impostorSignals() + m_shutdown->impostorSignals() > 0 &&
            !std::exchange(m_impostorSaid, true))
            say("dropped a sleep or shutdown signal that did not come from logind or systemd (said once)");
        if (fds[2].revents != 0 || until < deadline)
            m_shutdown->process();
        if (fds[0].revents != 0) {
            while (m_signals.take() != 0)
                m_stopping = true;
            if (m_stopping)
                return;
        }
        if (Clock::now() >= deadline)
            return;
    }
}

void Feeder::sayLogindProblem()
{
    m_logindProblem = m_logind->problem();
    const bool refused = m_logindProblem.starts_with("no inhibitor");
    say("logind: " + m_logindProblem +
        (refused
             ? "; the board cannot be stopped before the machine sleeps, so a sleep ends in a reset (logind "
               "grants the inhibitor to user tolvane through polkit: see tolvane-feed(1))"
             : ""));
}

void Feeder::waitUntil(Clock::time_point deadline)
{
    // A termination signal ends the wait early; the minimum still holds for the stop command after it.
    do
        serveUntil(deadline);
    while (Clock::now() < deadline);
}

void Feeder::tellServiceManager(const std::string& state, bool keepAlive)
{
    m_untold = mergeStates(m_untold, state);
    const std::string message =
        keepAlive ? m_untold + (m_untold.empty() ? "" : "\n") + "WATCHDOG=1" : m_untold;
    if (message.empty())
        return;
    using Sent = platform::ServiceNotifier::Sent;
    const Sent sent = m_notifier.send(message);
    if (sent == Sent::QueueFull) {
        if (!m_notifyStuck)
            say("the service manager does not take notify messages (its queue is full): keep-alives are "
                "dropped until it does");
        m_notifyStuck = true;
        return;
    }
    if (sent == Sent::Failed && !m_notifyStuck) {
        say(std::string("cannot tell the service manager: ") + std::strerror(errno));
        m_notifyStuck = true;
    }
    if (sent == Sent::Sent && std::exchange(m_notifyStuck, false))
        say("the service manager takes notify messages again");
    m_untold.clear();
}

int Feeder::fail(const std::string& text)
{
    say(oneLine(text));
    m_link.close();
    return 1;
}

} // namespace feed
