// SPDX-License-Identifier: MIT

#include "feed/feeder.h"

#include "feed/boardstatus.h"
#include "feed/say.h"
#include "platform/os/deadline.h"
#include "platform/os/logindsleep.h"
#include "platform/os/runtimedir.h"
#include "platform/os/threadpriority.h"
#include "protocol/pipes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <systemd/sd-daemon.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace feed {

namespace {

using namespace std::chrono_literals;

// A board that appears is taken within this long.
constexpr auto BoardLookInterval = 500ms;
constexpr auto FirstReadLimit = 2s;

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

} // namespace

Feeder::Feeder(const platform::BlockedSignals& signals, std::uint8_t outputs)
    : m_signals(signals), m_outputs(outputs)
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
            tellServiceManager(
                "READY=1\nSTATUS=Feeding the watchdog board " + m_instance + ", timeout " +
                    std::to_string(fields.timeout) + " ms" +
                    (watchdog ? "\nWATCHDOG_USEC=" + std::to_string(watchdogFor(fields.timeout)) : ""),
                false);
            // Woken late, a feeder lets the period grow: ask for a better priority, and say what it got. From
            // another thread, as the bus may keep the asker for seconds; only now, as a feeder started again
            // must feed at once.
            priorityRequest = std::jthread([feeding = gettid()] {
                say("feeding the board at " + platform::raiseThreadPriority(feeding, true));
            });
        }
        // From here, never from a timer: a feeder that is stuck must look stuck.
        tellServiceManager({}, watchdog);
    }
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
        fields.outputs[output] = (m_outputs >> output & 1) != 0;
    return fields;
}

void Feeder::serveUntil(Clock::time_point deadline)
{
    for (;;) {
        Clock::time_point until = deadline;
        if (const auto logindDeadline = m_logind->deadline(); logindDeadline && *logindDeadline < until)
            until = *logindDeadline;
        pollfd fds[] = {{m_signals.fd(), POLLIN, 0}, {m_logind->fd(), m_logind->events(), 0}};
        const timespec left = platform::timeLeftUntil(until);
        const int ready = ppoll(fds, fds[1].fd >= 0 ? 2 : 1, &left, nullptr);
        if (ready < 0 && errno != EINTR) {
            say(std::string("cannot wait: ") + std::strerror(errno));
            m_stopping = true;
            return;
        }
        if (fds[1].revents != 0 || until < deadline)
            m_logind->process();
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

void Feeder::waitUntil(Clock::time_point deadline)
{
    // A termination signal ends the wait early; the minimum still holds for the stop command after it.
    do
        serveUntil(deadline);
    while (Clock::now() < deadline);
}

void Feeder::tellServiceManager(const std::string& state, bool keepAlive)
{
    if (!state.empty())
        m_untold += (m_untold.empty() ? "" : "\n") + state;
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
