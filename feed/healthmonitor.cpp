// SPDX-License-Identifier: MIT

#include "feed/healthmonitor.h"

#include "feed/healthcheck.h"
#include "feed/resetbudget.h"
#include "feed/say.h"
#include "feed/systemchecks.h"
#include "feed/textfields.h"
#include "platform/os/childprocess.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace feed {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Journal ids, so that an admin can find each kind of event (journalctl MESSAGE_ID=...).
constexpr std::string_view CheckFailedId = "1980d6cedf2b44aaa3662b8e01135a82";
constexpr std::string_view CheckRecoveredId = "dd56176b640a4a53a26ad78a4c612951";
constexpr std::string_view CheckRepairedId = "ff648d1c53bb47cfab5f196792842c3d";
constexpr std::string_view RebootRequestedId = "ff511faa9c1f493f9738dbaffc40210d";
constexpr std::string_view FeedingStoppedId = "bf23c5450bb84067bb186cfff6b6b61b";
constexpr std::string_view BudgetSpentId = "633d9d7bc8994fd4a7fcf98d17d3fb32";
constexpr std::string_view BootEndedByCheckId = "abd468ae2cda403c88e184c07880c78c";
// A reboot request that logind neither grants nor refuses in this long is taken as refused.
constexpr auto RebootRequestBound = 10s;
// How long the end of the feeder waits for a round in progress before it leaves it to the process's end.
constexpr auto EndBound = 200ms;

std::string seconds(Clock::duration duration)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

std::time_t realtimeNow()
{
    return std::time(nullptr);
}

} // namespace

// Shared with the threads, which may outlive the monitor while a check hangs in the kernel.
struct HealthMonitor::Core
{
    struct Slot
    {
        std::unique_ptr<HealthCheck> check;
        Clock::duration bound;
        // Under Core::lock: a run asked for or going on, and its outcome.
        bool requested = false;
        bool busy = false;
        Clock::time_point deadline;
        std::optional<Probe> outcome;
        // The monitor thread's own.
        std::optional<Clock::time_point> failingSince;
        bool counted = false; // this failure has been acted on
        int repairs = 0;      // repairs since the check last passed a round
        Probe last;
    };

    Core(const FeedConfig& feedConfig, const std::string& stateDirectory)
        : config(feedConfig), budget(stateDirectory, feedConfig.maxResets, feedConfig.resetWindow)
    {
    }

    void serve(Slot& slot);
    void runRounds();
    // Starts a run of every slot given that is not still busy, and waits for them or their bounds.
    void runChecks(const std::vector<Slot*>& wanted);
    void judge(Slot& slot, Clock::time_point now);
    enum class Repair
    {
        None,   // no repair, or it failed: the action follows
        Mended, // the check passes now
        Holds,  // it reported success, but the check still fails
    };
    void counts(Slot& slot, Clock::time_point now);
    Repair repair(Slot& slot);
    void act(Slot& slot, Clock::time_point now);
    void stopFeeding(const std::string& why);
    void updateSummary(Clock::time_point now);
    bool ending() const
    {
        const std::lock_guard held(lock);
        return end;
    }

    const FeedConfig config;
    ResetBudget budget;
    std::vector<std::unique_ptr<Slot>> slots;
    mutable std::mutex lock;
    std::condition_variable changed;
    bool end = false;
    bool roundsEnded = false;
    std::atomic<bool> feed{true};
    std::atomic<bool> shutdown{false};
    std::optional<Clock::time_point> stopFeedingAt; // a reboot was asked for
    std::mutex summaryLock;
    std::string summary;
    bool summaryChanged = false;
};

void HealthMonitor::Core::serve(Slot& slot)
{
    std::unique_lock held(lock);
    for (;;) {
        changed.wait(held, [&] { return end || slot.requested; });
        if (end)
            return;
        slot.requested = false;
        const Clock::time_point deadline = slot.deadline;
        held.unlock();
        Probe probe = slot.check->run(deadline);
        held.lock();
        slot.outcome = std::move(probe);
        slot.busy = false;
        changed.notify_all();
    }
}

void HealthMonitor::Core::runChecks(const std::vector<Slot*>& wanted)
{
    std::unique_lock held(lock);
    const Clock::time_point now = Clock::now();
    std::vector<Slot*> started;
    for (Slot* slot : wanted) {
        if (slot->busy)
            continue; // still hung from an earlier round: it keeps failing, and is not started twice
        slot->requested = slot->busy = true;
        slot->deadline = now + slot->bound;
        slot->outcome.reset();
        started.push_back(slot);
    }
    changed.notify_all();
    for (Slot* slot : started)
        changed.wait_until(held, slot->deadline, [&] { return end || !slot->busy; });
    for (Slot* slot : wanted)
        slot->last =
            slot->outcome
                ? *slot->outcome
                : Probe{false, ETIMEDOUT,
                        slot->check->spec().name() + " did not finish within " + seconds(slot->bound)};
}

void HealthMonitor::Core::runRounds()
{
    if (const auto earlier = budget.takeEarlierBootsEnd())
        sayEvent(BootEndedByCheckId, JournalWarning,
                 "the last boot was ended by the health check " + *earlier);
    std::vector<Slot*> all;
    for (const auto& slot : slots)
        all.push_back(slot.get());
    for (Clock::time_point next = Clock::now(); !ending();) {
        runChecks(all);
        const Clock::time_point now = Clock::now();
        for (Slot* slot : all)
            judge(*slot, now);
        updateSummary(now);
        // Rounds keep their grid; one that overran starts the next at once.
        next = std::max(next + config.interval, Clock::now());
        std::unique_lock held(lock);
        while (!end && Clock::now() < next) {
            const Clock::time_point until = stopFeedingAt && *stopFeedingAt < next ? *stopFeedingAt : next;
            changed.wait_until(held, until, [&] { return end; });
            if (stopFeedingAt && Clock::now() >= *stopFeedingAt && feed) {
                held.unlock();
                stopFeeding("it is still running " + seconds(config.rebootTimeout) +
                            " after it asked for a reboot");
                held.lock();
            }
        }
    }
    const std::lock_guard held(lock);
    roundsEnded = true;
    changed.notify_all();
}

void HealthMonitor::Core::judge(Slot& slot, Clock::time_point now)
{
    const std::string name = slot.check->spec().name();
    if (slot.last.passing) {
        if (slot.failingSince)
            sayEvent(CheckRecoveredId, JournalNotice,
                     "health check " + name + " passes again after " + seconds(now - *slot.failingSince));
        slot.failingSince.reset();
        slot.counted = false;
        slot.repairs = 0;
        return;
    }
    if (!slot.failingSince) {
        slot.failingSince = now;
        sayEvent(CheckFailedId, JournalWarning, "health check " + name + " fails: " + slot.last.detail);
    }
    if (!slot.counted && now - *slot.failingSince >= config.retryTimeout && !shutdown)
        counts(slot, now);
}

void HealthMonitor::Core::counts(Slot& slot, Clock::time_point now)
{
    slot.counted = true;
    switch (repair(slot)) {
    case Repair::None:
        break;
    case Repair::Mended:
        sayEvent(CheckRepairedId, JournalNotice,
                 "health check " + slot.check->spec().name() + " passes after the repair");
        slot.failingSince.reset();
        slot.counted = false;
        return;
    case Repair::Holds:
        // As the watchdog daemon does: a repair that reports success holds the action back for another
        // retry-timeout, repair-maximum times in a row.
        say("health check " + slot.check->spec().name() + " still fails after the repair; the action waits " +
            seconds(config.retryTimeout));
        slot.failingSince = Clock::now();
        slot.counted = false;
        return;
    }
    act(slot, now);
}

HealthMonitor::Core::Repair HealthMonitor::Core::repair(Slot& slot)
{
    if (config.repairBinary.empty() || (config.repairMaximum > 0 && slot.repairs >= config.repairMaximum))
        return Repair::None;
    ++slot.repairs;
    const std::string name = slot.check->spec().name();
    const platform::ChildResult result =
        platform::runChildProcess(config.repairBinary, {"repair", std::to_string(slot.last.errorCode), name},
                                  Clock::now() + config.repairTimeout);
    using End = platform::ChildResult::End;
    const std::string how =
        result.end == End::Exited      ? "exited with " + std::to_string(result.value)
        : result.end == End::Signalled ? "was ended by signal " + std::to_string(result.value)
        : result.end == End::TimedOut  ? "did not end within " + seconds(config.repairTimeout)
                                       : std::string("could not run: ") + std::strerror(result.value);
    say("repair of " + name + ": " + config.repairBinary + " " + how);
    if (result.end != End::Exited || result.value != 0)
        return Repair::None;
    runChecks({&slot});
    return slot.last.passing ? Repair::Mended : Repair::Holds;
}

void HealthMonitor::Core::act(Slot& slot, Clock::time_point now)
{
    const std::string name = slot.check->spec().name();
    const std::string failed = "health check " + name + " has failed for " +
                               seconds(now - *slot.failingSince) + " (" + slot.last.detail + ")";
    HealthAction action = config.action;
    bool underWay = !feed;
    {
        const std::lock_guard held(lock);
        underWay = underWay || stopFeedingAt.has_value();
    }
    // One reset at a time: a second failure neither counts again nor puts the first one's end off.
    if (action != HealthAction::Log && underWay) {
        sayEvent(CheckFailedId, JournalError, failed + "; the machine is given up already");
        return;
    }
    if (action != HealthAction::Log) {
        if (const auto until = budget.spentUntil(realtimeNow())) {
            sayEvent(BudgetSpentId, JournalError,
                     failed + ", but the health checks have reset this machine " +
                         std::to_string(config.maxResets) + " times within " + seconds(config.resetWindow) +
                         ": only logging until " + formatLocalTime(*until));
            action = HealthAction::Log;
        }
    }
    if (action == HealthAction::Log) {
        if (config.action == HealthAction::Log)
            sayEvent(CheckFailedId, JournalError, failed + "; action = log: the board is still fed");
        return;
    }
    std::string problem;
    if (!budget.record(realtimeNow(), name, &problem))
        say("cannot keep the reset count: " + problem);
    if (action == HealthAction::Stop) {
        stopFeeding(failed + "; action = stop");
        return;
    }
    if (slot.check->spec().kind == CheckKind::Pid1) {
        stopFeeding(failed + "; no orderly reboot can come from a service manager that does not answer");
        return;
    }
    sayEvent(RebootRequestedId, JournalError,
             failed + ": asking for an orderly reboot; the board is fed for at most " +
                 seconds(config.rebootTimeout) + " more");
    if (!requestReboot(Clock::now() + RebootRequestBound, &problem))
        say("the reboot was not granted: " + problem);
    const std::lock_guard held(lock);
    stopFeedingAt = now + config.rebootTimeout;
}

void HealthMonitor::Core::stopFeeding(const std::string& why)
{
    // Stopped before it is said, so that no run command follows the word.
    feed = false;
    sayEvent(FeedingStoppedId, JournalError, why + ": no more run commands; the board resets the machine");
}

void HealthMonitor::Core::updateSummary(Clock::time_point now)
{
    const auto failing =
        std::find_if(slots.begin(), slots.end(), [](const auto& slot) { return !slot->last.passing; });
    std::string text = failing == slots.end() ? "checks: " + std::to_string(slots.size()) + " ok"
                                              : "failing: " + (*failing)->check->spec().name() + " for " +
                                                    seconds(now - (*failing)->failingSince.value_or(now));
    if (!feed)
        text += ", not feeding";
    const std::lock_guard held(summaryLock);
    if (text != summary) {
        summary = std::move(text);
        summaryChanged = true;
    }
}

HealthMonitor::HealthMonitor(const FeedConfig& config, const std::string& stateDirectory)
    : m_core(std::make_shared<Core>(config, stateDirectory))
{
    for (const CheckSpec& spec : config.checks) {
        auto slot = std::make_unique<Core::Slot>();
        slot->check = makeHealthCheck(spec, config);
        if (!slot->check)
            slot->check = makeSystemCheck(spec);
        slot->bound = spec.kind == CheckKind::Pid1 ? config.pid1Timeout : config.testTimeout;
        m_core->slots.push_back(std::move(slot));
    }
}

HealthMonitor::~HealthMonitor()
{
    std::unique_lock held(m_core->lock);
    m_core->end = true;
    m_core->changed.notify_all();
    m_core->changed.wait_for(held, EndBound, [&] { return m_core->roundsEnded; });
    // A test or repair still running would outlive the feeder, and hold its stderr open.
    platform::killChildProcesses();
}

void HealthMonitor::start()
{
    // A thread the system refuses (its limits) leaves a check out, loudly, rather than fail it: the machine
    // is not unhealthy for that.
    auto& slots = m_core->slots;
    for (auto slot = slots.begin(); slot != slots.end();) {
        try {
            std::thread([core = m_core, served = slot->get()] { core->serve(*served); }).detach();
            ++slot;
        } catch (const std::system_error& error) {
            sayEvent(CheckFailedId, JournalError,
                     "health check " + (*slot)->check->spec().name() + " is left out: no thread for it (" +
                         error.what() + ")");
            slot = slots.erase(slot);
        }
    }
    try {
        std::thread([core = m_core] { core->runRounds(); }).detach();
    } catch (const std::system_error& error) {
        sayEvent(CheckFailedId, JournalError,
                 std::string("no health checks: no thread for them (") + error.what() + ")");
    }
}

bool HealthMonitor::mayFeed() const
{
    return m_core->feed;
}

void HealthMonitor::shutdownBegun()
{
    m_core->shutdown = true;
}

std::optional<std::string> HealthMonitor::changedSummary()
{
    const std::unique_lock held(m_core->summaryLock, std::try_to_lock);
    if (!held || !m_core->summaryChanged)
        return std::nullopt;
    m_core->summaryChanged = false;
    return m_core->summary;
}

} // namespace feed
