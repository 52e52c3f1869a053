// SPDX-License-Identifier: MIT

#include "board/simulatedboard.h"

#include "board/eeprom.h"

#include <cstdio>
#include <system_error>

namespace board {

namespace {

// Serves one Firmware to pipe clients while a watchdog thread and the caller's threads work on it
// too. m_mutex guards the firmware, faults, counters and records. Each read or write first runs
// the firmware up to the present, so a watchdog that has run out takes effect before the request
// does. Events are collected under the lock and announced after it is released. m_plugMutex guards
// publishing and is taken before m_mutex, never after it.
Settings loadEeprom(const std::string& path, const std::string& instance)
{
    // Without a path the board runs on the defaults of Settings, such as a timeout of 10000 ms,
    // and keepSettings skips saving.
    if (path.empty()) {
        std::fprintf(stderr,
                     "tolvane-board: no place for the EEPROM file of '%s' (no home directory): "
                     "settings will not be kept\n",
                     instance.c_str());
        return {};
    }
    std::string problem;
    const Settings settings = loadSettings(path, &problem);
    if (!problem.empty())
        std::fprintf(stderr, "tolvane-board: EEPROM %s; using factory defaults\n", problem.c_str());
    return settings;
}

// No value means no fault and is valid. 0 and 63 pass; -1 and 64 are refused.
bool validShortCount(const std::optional<int>& bytes)
{
    return !bytes || (*bytes >= 0 && *bytes <= SimulatedBoard::MaxShortTransfer);
}

} // namespace

// The initializers build on each other in the order the header declares the members: options, then
// path, then firmware. Moving m_firmware above m_eepromPath there would load from a path not yet
// built. The firmware's time starts here, not at start().
SimulatedBoard::SimulatedBoard(BoardOptions options)
    : m_options(std::move(options)),
      m_eepromPath(m_options.eepromPath.empty() ? defaultEepromPath(m_options.instance)
                                                : m_options.eepromPath),
      m_firmware(loadEeprom(m_eepromPath, m_options.instance), m_options.serial, Clock::now())
{
}

// The interface goes first, so clients are cut off while the rest of the board is still whole. The
// thread is joined only if start() got as far as creating it.
SimulatedBoard::~SimulatedBoard()
{
    withdrawInterface();
    if (m_watchdogThread.joinable()) {
        {
            // Set under the lock so that the change cannot fall between the thread's test of
            // m_stopping and its wait. There the notice would be lost, and the join could block
            // for good.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_watchdogThread.join();
    }
}

bool SimulatedBoard::start(std::string* error)
{
    {
        std::lock_guard plugLock(m_plugMutex);
        // A joinable thread is the mark of a started board, and it stays so until the destructor,
        // even while unplugged. When publishing fails no thread is made, so start may be tried
        // again.
        if (m_watchdogThread.joinable()) {
            *error = "the board has been started already";
            return false;
        }
        if (!publishInterface(error))
            return false;
        m_watchdogThread = std::thread(&SimulatedBoard::runWatchdog, this);
    }
    announce("published " + devicePath());
    return true;
}

// Returns a copy, since plugging and unplugging change the string on other threads.
std::string SimulatedBoard::devicePath() const
{
    std::lock_guard lock(m_mutex);
    return m_devicePath;
}

// The member pointer lets one body serve both the counts and the flags. Setting the value already
// held wakes nobody and gives no event.
template <typename Value>
void SimulatedBoard::setFault(Value Faults::*fault, Value value, const std::string& event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_faults.*fault == value)
            return;
        m_faults.*fault = value;
    }
    m_changed.notify_all();
    announce(event);
}

bool SimulatedBoard::setShortRead(std::optional<int> bytes)
{
    if (!validShortCount(bytes))
        return false;
    setFault(&Faults::shortRead, bytes,
             bytes ? "fault: reads answer " + std::to_string(*bytes) + " bytes"
                   : "fault cleared: short read");
    return true;
}

bool SimulatedBoard::setShortWrite(std::optional<int> bytes)
{
    if (!validShortCount(bytes))
        return false;
    setFault(&Faults::shortWrite, bytes,
             bytes ? "fault: writes report " + std::to_string(*bytes) + " bytes taken"
                   : "fault cleared: short write");
    return true;
}

void SimulatedBoard::setReadHangs(bool hangs)
{
    setFault(&Faults::readHangs, hangs,
             hangs ? "fault: reads are never answered" : "fault cleared: hanging read");
}

void SimulatedBoard::setWriteHangs(bool hangs)
{
    setFault(&Faults::writeHangs, hangs,
             hangs ? "fault: writes are never answered" : "fault cleared: hanging write");
}

// Gives one event however many faults were set. Requests already left unanswered stay in the count
// and get no late answer.
void SimulatedBoard::clearFaults()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_faults == Faults{})
            return;
        m_faults = Faults{};
    }
    m_changed.notify_all();
    announce("faults cleared");
}

void SimulatedBoard::unplug()
{
    if (withdrawInterface())
        announce("unplugged: the interface is gone, its connections closed");
}

// Succeeds without publishing when the interface is already there. It fails before start(),
// because no watchdog thread runs yet. error may be null here, so publishInterface writes to a
// local message instead.
bool SimulatedBoard::plug(std::string* error)
{
    bool wasPlugged;
    {
        std::lock_guard plugLock(m_plugMutex);
        std::string message = "the board is not running";
        wasPlugged = m_server != nullptr;
        if (!wasPlugged && (!m_watchdogThread.joinable() || !publishInterface(&message))) {
            if (error)
                *error = message;
            return false;
        }
    }
    if (!wasPlugged)
        announce("plugged " + devicePath());
    return true;
}

void SimulatedBoard::setInputs(std::uint16_t bits)
{
    {
        std::lock_guard lock(m_mutex);
        m_firmware.setInputs(bits);
    }
    // Wakes waitUntil, whose predicate may be looking at the inputs.
    m_changed.notify_all();
}

std::uint8_t SimulatedBoard::outputs() const
{
    std::lock_guard lock(m_mutex);
    return m_firmware.outputs();
}

SimulatedBoard::WatchdogView SimulatedBoard::watchdog() const
{
    std::lock_guard lock(m_mutex);
    return statusLocked(Clock::now()).watchdog;
}

SimulatedBoard::Status SimulatedBoard::status() const
{
    std::lock_guard lock(m_mutex);
    return statusLocked(Clock::now());
}

std::vector<SimulatedBoard::Command> SimulatedBoard::commands(std::size_t limit) const
{
    std::lock_guard lock(m_mutex);
    return latest(m_record, m_commandCount, limit);
}

std::vector<Clock::time_point> SimulatedBoard::readArrivals(std::size_t limit) const
{
    std::lock_guard lock(m_mutex);
    return latest(m_readRecord, m_reads, limit);
}

// Entry number n, counted from 0, lives in slot n % recordLimit. With a limit of 3, entries 0 to 2
// are appended and entry 3 replaces slot 0. The caller must raise its count by one after each
// call, or latest() reads the wrong slots. A limit of 0 returns before the modulo could divide by
// zero.
template <typename Entry>
void SimulatedBoard::remember(std::vector<Entry>& record, std::size_t count, const Entry& entry) const
{
    if (m_options.recordLimit == 0)
        return;
    if (record.size() < m_options.recordLimit)
        record.push_back(entry);
    else
        record[count % m_options.recordLimit] = entry;
}

// Walks the last kept entry numbers up to count. With a recordLimit of 3, a count of 5 and a limit
// of 2, it takes entries 3 and 4 from slots 0 and 1. An empty record makes kept 0, so the loop and
// its modulo never run.
template <typename Entry>
std::vector<Entry> SimulatedBoard::latest(const std::vector<Entry>& record, std::size_t count,
                                          std::size_t limit) const
{
    const std::size_t kept = std::min(limit, record.size());
    std::vector<Entry> entries;
    entries.reserve(kept);
    for (std::size_t k = count - kept; k < count; ++k)
        entries.push_back(record[k % m_options.recordLimit]);
    return entries;
}

std::size_t SimulatedBoard::commandCount() const
{
    std::lock_guard lock(m_mutex);
    return m_commandCount;
}

bool SimulatedBoard::waitUntil(const std::function<bool(const Status&)>& predicate,
                               std::chrono::milliseconds limit) const
{
    const auto deadline = Clock::now() + limit;
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (predicate(statusLocked(Clock::now())))
            return true;
        // Time moves the watchdog without a notice: look again at least every 10 ms.
        const auto next = std::min(deadline, Clock::now() + std::chrono::milliseconds(10));
        // A wait of 10 ms that times out is not yet the end; only reaching the deadline is. The
        // predicate is then asked once more, so a change in the last moment still counts.
        if (m_changed.wait_until(lock, next) == std::cv_status::timeout && Clock::now() >= deadline)
            return predicate(statusLocked(Clock::now()));
    }
}

// total counts from the board's construction, not from this call. To wait for one more report,
// read commandCount() before sending it and pass that plus one. No polling is needed, because
// write() notifies after raising the count.
bool SimulatedBoard::waitForCommands(std::size_t total, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_commandCount >= total; });
}

// Sleeps until the firmware's deadline, or until a notice while disarmed. A spurious wake does no
// harm, since advance adds no event unless the watchdog ran out.
void SimulatedBoard::runWatchdog()
{
    std::vector<std::string> events;
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        advance(Clock::now(), events);
        if (!events.empty()) {
            lock.unlock();
            announce(events);
            events.clear();
            lock.lock();
            // The lock was open during the announcement, so a stop or a new deadline may have come
            // with a notice nobody waited for. Both are looked at again before sleeping.
            continue;
        }
        // Every command and every change notifies: the deadline is looked at afresh each time.
        if (const auto deadline = m_firmware.deadline())
            m_changed.wait_until(lock, *deadline);
        else
            m_changed.wait(lock);
    }
}

// Uses one time for both the advance and the report, so the two agree. A hanging read is still
// recorded and counted, and it takes precedence over a short one.
std::optional<driver::Packet> SimulatedBoard::read(const driver::Request& request)
{
    std::vector<std::string> events;
    const auto now = Clock::now();
    std::optional<driver::Packet> answer;
    {
        std::lock_guard lock(m_mutex);
        advance(now, events);
        remember(m_readRecord, m_reads, request.arrival);
        ++m_reads;
        if (m_faults.readHangs) {
            ++m_unanswered;
        } else {
            answer.emplace();
            answer->bytes = m_firmware.statusReport(now);
            // Only the size shrinks; bytes still holds the full report.
            answer->size =
                m_faults.shortRead ? static_cast<std::size_t>(*m_faults.shortRead) : protocol::ReportSize;
        }
    }
    m_changed.notify_all();
    announce(events);
    return answer;
}

// An empty result leaves the request unanswered, while 0 answers that nothing was taken. Only a
// packet of exactly one report is recorded and reaches the firmware.
std::optional<std::uint32_t> SimulatedBoard::write(const driver::Request& request,
                                                   const driver::Packet& packet)
{
    std::vector<std::string> events;
    const auto now = Clock::now();
    std::optional<std::uint32_t> taken = 0; // a packet that is not one report is not taken
    std::optional<Settings> changedSettings;
    std::optional<Settings> unsavedSettings;
    {
        std::lock_guard lock(m_mutex);
        advance(now, events);
        if (m_faults.writeHangs) {
            ++m_unanswered;
            taken.reset();
        } else if (packet.size == protocol::ReportSize) {
            const protocol::Report& bytes = packet.bytes;
            remember(m_record, m_commandCount, Command{request.arrival, bytes});
            ++m_commandCount;
            m_lastCommandWord = protocol::commandWord(bytes.data());
            // Taken after the advance, which has told of any reset itself, so the event below
            // covers only what this command changed.
            const bool wasArmed = m_firmware.armed();
            const unsigned resets = m_firmware.resetCount();
            if (m_firmware.acceptCommand(bytes, now))
                changedSettings = m_firmware.settings();
            else
                unsavedSettings = m_unsavedSettings; // a save that failed is tried again with each report
            describeWatchdog(wasArmed, resets, now, events);
            // The command has already acted in full; the fault changes only the count reported
            // back.
            taken = m_faults.shortWrite ? static_cast<std::uint32_t>(*m_faults.shortWrite)
                                        : static_cast<std::uint32_t>(protocol::ReportSize);
        }
    }
    // Waiters wake before the settings are saved, so waitForCommands may return while the file
    // still holds the old ones.
    m_changed.notify_all();
    // Before the answer, so that a write that has been answered is kept.
    if (changedSettings)
        keepSettings(*changedSettings, false, events);
    else if (unsavedSettings)
        keepSettings(*unsavedSettings, true, events);
    announce(events);
    return taken;
}

void SimulatedBoard::keepSettings(const Settings& settings, bool retry, std::vector<std::string>& events)
{
    // Only the pipe server's thread writes the file, so never under the lock.
    const std::string text = "settings " + describeSettings(settings);
    if (m_eepromPath.empty()) {
        events.push_back(text + " (not kept: no EEPROM file)");
        return;
    }
    // The save runs without the lock, so a slow disk does not hold up status() or the watchdog.
    // The lock is taken afterwards for the retry fields.
    std::string error;
    const bool saved = saveSettings(m_eepromPath, settings, &error);
    std::lock_guard lock(m_mutex);
    if (saved) {
        events.push_back(text + " saved" +
                         (retry ? " after " + std::to_string(m_failedSaves) + " failed attempt" +
                                      (m_failedSaves == 1 ? "" : "s")
                                : ""));
        m_unsavedSettings.reset();
        m_failedSaves = 0;
        return;
    }
    // Said once per change: the program sends reports several times a second.
    if (!retry)
        events.push_back(text + " NOT saved: " + error + "; tried again with each command report");
    // Newer settings replace older unsaved ones, and the count starts again at 1. A failed save
    // with two failed retries makes 3, and the next success reports "after 3 failed attempts".
    m_unsavedSettings = settings;
    m_failedSaves = retry ? m_failedSaves + 1 : 1;
}

bool SimulatedBoard::publishInterface(std::string* error)
{
    auto published =
        driver::PublishedInterface::publish(protocol::BoardInterfaceClass, m_options.instance, error);
    if (!published)
        return false;
    try {
        // Device is a private base, so the conversion must be made here, inside a member;
        // make_unique could not do it. m_mutex is not held, so requests can be served as soon as
        // the server runs.
        m_server =
            std::make_unique<driver::PipeServer>(std::move(published), static_cast<driver::Device&>(*this));
    } catch (const std::system_error& failure) {
        *error = failure.what();
        return false;
    }
    {
        std::lock_guard lock(m_mutex);
        // Set only once the server exists, because statusLocked reports a non-empty path as
        // plugged.
        m_devicePath = m_server->devicePath();
    }
    m_changed.notify_all();
    return true;
}

// Shared by unplug() and the destructor. The result lets unplug() stay silent when nothing was
// published.
bool SimulatedBoard::withdrawInterface()
{
    {
        std::lock_guard plugLock(m_plugMutex);
        if (!m_server)
            return false;
        // Every client sees the device gone, and the entry has left the registry, before the status says so.
        m_server.reset();
    }
    {
        std::lock_guard lock(m_mutex);
        m_devicePath.clear();
    }
    m_changed.notify_all();
    return true;
}

// The lock must be held. Several timeouts in one tick give a single event with the new total. The
// watchdog must have been armed to run out, hence the true.
void SimulatedBoard::advance(Clock::time_point now, std::vector<std::string>& events)
{
    const unsigned resets = m_firmware.resetCount();
    if (m_firmware.tick(now) == 0)
        return;
    describeWatchdog(true, resets, now, events);
    m_changed.notify_all();
}

// Does not run the firmware forward. Just after a deadline it can still show the watchdog armed
// with 0 ms left, until the watchdog thread or a request advances it.
SimulatedBoard::Status SimulatedBoard::statusLocked(Clock::time_point now) const
{
    return Status{!m_devicePath.empty(),
                  {m_firmware.armed(), m_firmware.timeLeft(now), m_firmware.resetCount()},
                  m_firmware.inputs(),
                  m_firmware.outputs(),
                  m_firmware.settings(),
                  m_firmware.serial(),
                  m_faults,
                  m_commandCount,
                  m_lastCommandWord,
                  m_reads,
                  m_unanswered};
}

// Compares the state before and after a step. Arming an already armed watchdog gives no event. A
// reset is told first, and its line also says whether the power-up countdown runs, so no separate
// armed or disarmed line follows.
void SimulatedBoard::describeWatchdog(bool wasArmed, unsigned resetsBefore, Clock::time_point now,
                                      std::vector<std::string>& events) const
{
    if (!m_options.onEvent)
        return;
    const unsigned resets = m_firmware.resetCount();
    if (resets == resetsBefore && wasArmed == m_firmware.armed())
        return;
    const std::string left = std::to_string(m_firmware.timeLeft(now).count()) + " ms";
    if (resets != resetsBefore) {
        std::string text =
            "RESET of the computer: the watchdog ran out (resets: " + std::to_string(resets) + ")";
        text += m_firmware.armed() ? "; power-up countdown " + left : "; disarmed after power-up";
        events.push_back(std::move(text));
    } else {
        events.push_back(m_firmware.armed() ? "armed: " + left : std::string("disarmed"));
    }
}

void SimulatedBoard::announce(const std::vector<std::string>& events) const
{
    for (const std::string& event : events)
        announce(event);
}

// Runs without the lock, so the callback may call status() or the like. Threads can overtake each
// other here, so lines may come in another order than the changes they tell of.
void SimulatedBoard::announce(const std::string& event) const
{
    if (m_options.onEvent)
        m_options.onEvent(event);
}

} // namespace board
