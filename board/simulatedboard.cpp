#include "board/simulatedboard.h"
#include "board/eeprom.h"
#include "driver/publishedinterface.h"
#include "protocol/pipes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace board {

namespace {

constexpr int ReadPipe = 0;
constexpr int WritePipe = 1;
// Beyond this many clients the listeners wait; nobody needs more, and poll stays small.
constexpr std::size_t MaxConnections = 256;

Settings loadEeprom(const std::string& path, const std::string& instance)
{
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

std::string hexByte(std::uint8_t value)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string describeSettings(const Settings& settings)
{
    return "timeout=" + std::to_string(settings.timeoutMs) +
           " powerup=" + std::to_string(settings.powerUpTimeoutMs) +
           " options=" + hexByte(settings.startOnLaunch) + "," + hexByte(settings.minimizeOnLaunch) + "," +
           hexByte(settings.startOnPowerUp);
}

bool validShortCount(const std::optional<int>& bytes)
{
    return !bytes || (*bytes >= 0 && *bytes <= SimulatedBoard::MaxShortTransfer);
}

} // namespace

SimulatedBoard::SimulatedBoard(BoardOptions options)
    : m_options(std::move(options)),
      m_eepromPath(m_options.eepromPath.empty() ? defaultEepromPath(m_options.instance)
                                                : m_options.eepromPath),
      m_firmware(loadEeprom(m_eepromPath, m_options.instance), m_options.serial, Clock::now())
{
}

SimulatedBoard::~SimulatedBoard()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
        m_thread.join();
    }
    m_published.reset();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

bool SimulatedBoard::start(std::string* error)
{
    {
        std::lock_guard jobLock(m_jobMutex);
        if (m_thread.joinable()) {
            *error = "the board has been started already";
            return false;
        }
        if (m_wakeFd < 0)
            m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wakeFd < 0) {
            *error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        if (!publishInterface(error))
            return false;
        m_serving = true;
        m_thread = std::thread(&SimulatedBoard::serve, this);
    }
    announce("published " + devicePath());
    return true;
}

std::string SimulatedBoard::devicePath() const
{
    std::lock_guard lock(m_mutex);
    return m_devicePath;
}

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
    bool withdrawn = false;
    runOnServingThread([&] { withdrawn = withdrawInterface(); });
    if (withdrawn)
        announce("unplugged: the interface is gone, its connections closed");
}

bool SimulatedBoard::plug(std::string* error)
{
    bool wasPlugged = false;
    bool plugged = false;
    std::string message;
    const bool ran = runOnServingThread([&] {
        wasPlugged = m_published != nullptr;
        plugged = wasPlugged || publishInterface(&message);
    });
    if (!ran)
        message = "the board is not running";
    if (!plugged) {
        if (error)
            *error = message;
        return false;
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
    const std::size_t count = std::min(limit, m_record.size());
    std::vector<Command> latest;
    latest.reserve(count);
    for (std::size_t k = m_commandCount - count; k < m_commandCount; ++k)
        latest.push_back(m_record[k % m_options.recordLimit]);
    return latest;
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
        if (m_changed.wait_until(lock, next) == std::cv_status::timeout && Clock::now() >= deadline)
            return predicate(statusLocked(Clock::now()));
    }
}

bool SimulatedBoard::waitForCommands(std::size_t total, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_commandCount >= total; });
}

void SimulatedBoard::serve()
{
    std::vector<std::string> events;
    for (;;) {
        std::optional<Clock::time_point> deadline;
        {
            std::lock_guard lock(m_mutex);
            advance(Clock::now(), events);
            deadline = m_firmware.deadline();
        }
        announce(events);
        events.clear();

        m_pollFds.clear();
        m_pollFds.push_back({m_wakeFd, POLLIN, 0});
        for (int pipe : {ReadPipe, WritePipe})
            m_pollFds.push_back(
                {m_published && !m_acceptPaused ? m_published->listener(pipe) : -1, POLLIN, 0});
        for (const Connection& connection : m_connections)
            m_pollFds.push_back({connection.fd, POLLIN, 0});

        timespec timeout{};
        if (deadline) {
            const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
            timeout.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
        }
        if (ppoll(m_pollFds.data(), m_pollFds.size(), deadline ? &timeout : nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "tolvane-board: poll failed: %s; the board stops serving\n",
                         std::strerror(errno));
            break;
        }
        if (m_pollFds[0].revents) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t got = read(m_wakeFd, &count, sizeof count);
            if (m_stopping)
                break;
            // A job may have closed connections: poll afresh before touching them.
            runPendingJob();
            continue;
        }
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            if (m_pollFds[3 + i].revents == 0)
                continue;
            Connection& connection = m_connections[i];
            if (connection.pipe == ReadPipe)
                serveRead(connection, events);
            else
                serveWrite(connection, events);
        }
        std::erase_if(m_connections, [](const Connection& connection) { return connection.fd < 0; });
        for (int pipe : {ReadPipe, WritePipe}) {
            if (m_pollFds[1 + pipe].revents)
                acceptConnections(pipe);
        }
        announce(events);
        events.clear();
    }

    std::lock_guard jobLock(m_jobMutex);
    if (m_job) {
        (*m_job)();
        m_job = nullptr;
    }
    m_serving = false;
    m_jobDone.notify_all();
    for (Connection& connection : m_connections)
        closeConnection(connection);
    m_connections.clear();
}

void SimulatedBoard::serveRead(Connection& connection, std::vector<std::string>& events)
{
    std::uint8_t request;
    const ssize_t got = recv(connection.fd, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        closeConnection(connection);
        return;
    }
    const auto now = Clock::now();
    protocol::Report status{};
    bool answer = false;
    std::size_t length = 0;
    {
        std::lock_guard lock(m_mutex);
        advance(now, events);
        ++m_reads;
        if (m_faults.readHangs) {
            ++m_unanswered;
        } else {
            status = m_firmware.statusReport(now);
            answer = true;
            length = m_faults.shortRead ? static_cast<std::size_t>(*m_faults.shortRead) : protocol::ReportSize;
        }
    }
    m_changed.notify_all();
    if (answer && send(connection.fd, status.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                      static_cast<ssize_t>(length))
        closeConnection(connection); // gone, or a client that does not wait for its answers
}

void SimulatedBoard::serveWrite(Connection& connection, std::vector<std::string>& events)
{
    protocol::Report bytes;
    const ssize_t got = recv(connection.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        closeConnection(connection);
        return;
    }
    const auto now = Clock::now();
    bool answer = true;
    std::uint32_t taken = 0; // a datagram that is not one report is not taken
    std::optional<Settings> changedSettings;
    {
        std::lock_guard lock(m_mutex);
        advance(now, events);
        if (m_faults.writeHangs) {
            ++m_unanswered;
            answer = false;
        } else if (got == static_cast<ssize_t>(protocol::ReportSize)) {
            if (m_options.recordLimit > 0) {
                if (m_record.size() < m_options.recordLimit)
                    m_record.push_back({now, bytes});
                else
                    m_record[m_commandCount % m_options.recordLimit] = {now, bytes};
            }
            ++m_commandCount;
            m_lastCommandWord = protocol::commandWord(bytes.data());
            const bool wasArmed = m_firmware.armed();
            const unsigned resets = m_firmware.resetCount();
            if (m_firmware.acceptCommand(bytes, now))
                changedSettings = m_firmware.settings();
            describeWatchdog(wasArmed, resets, now, events);
            taken = m_faults.shortWrite ? static_cast<std::uint32_t>(*m_faults.shortWrite)
                                        : static_cast<std::uint32_t>(protocol::ReportSize);
        }
    }
    m_changed.notify_all();
    if (changedSettings) {
        // Only this thread writes the file, and only on a change, so never under the lock; before the
        // answer, so that a write that has been answered is kept.
        std::string error;
        if (m_eepromPath.empty())
            events.push_back("settings " + describeSettings(*changedSettings) +
                             " (not kept: no EEPROM file)");
        else if (saveSettings(m_eepromPath, *changedSettings, &error))
            events.push_back("settings " + describeSettings(*changedSettings) + " saved");
        else
            events.push_back("settings " + describeSettings(*changedSettings) + " NOT saved: " + error);
    }
    if (answer) {
        const std::uint8_t count[4] = {
            static_cast<std::uint8_t>(taken), static_cast<std::uint8_t>(taken >> 8),
            static_cast<std::uint8_t>(taken >> 16), static_cast<std::uint8_t>(taken >> 24)};
        if (send(connection.fd, count, sizeof count, MSG_NOSIGNAL | MSG_DONTWAIT) != sizeof count)
            closeConnection(connection);
    }
}

void SimulatedBoard::acceptConnections(int pipe)
{
    while (m_connections.size() < MaxConnections) {
        const int fd = accept4(m_published->listener(pipe), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: wait for a client to leave rather than spin on the listener.
            m_acceptPaused = errno != EAGAIN;
            return;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
            close(fd);
            continue;
        }
        m_connections.push_back({fd, pipe});
    }
    m_acceptPaused = true;
}

void SimulatedBoard::closeConnection(Connection& connection)
{
    if (connection.fd < 0)
        return;
    close(connection.fd);
    connection.fd = -1;
    m_acceptPaused = false;
}

bool SimulatedBoard::publishInterface(std::string* error)
{
    m_published =
        driver::PublishedInterface::publish(protocol::BoardInterfaceClass, m_options.instance, error);
    if (!m_published)
        return false;
    {
        std::lock_guard lock(m_mutex);
        m_devicePath = m_published->devicePath();
    }
    m_changed.notify_all();
    return true;
}

bool SimulatedBoard::withdrawInterface()
{
    if (!m_published)
        return false;
    for (Connection& connection : m_connections)
        closeConnection(connection);
    m_connections.clear();
    m_published.reset();
    m_acceptPaused = false;
    {
        std::lock_guard lock(m_mutex);
        m_devicePath.clear();
    }
    m_changed.notify_all();
    return true;
}

bool SimulatedBoard::runOnServingThread(const std::function<void()>& job)
{
    std::unique_lock lock(m_jobMutex);
    m_jobDone.wait(lock, [this] { return m_job == nullptr || !m_serving; });
    if (!m_serving)
        return false;
    m_job = &job;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    m_jobDone.wait(lock, [this, &job] { return m_job != &job; });
    return true;
}

void SimulatedBoard::runPendingJob()
{
    std::lock_guard lock(m_jobMutex);
    if (!m_job)
        return;
    (*m_job)();
    m_job = nullptr;
    m_jobDone.notify_all();
}

void SimulatedBoard::advance(Clock::time_point now, std::vector<std::string>& events)
{
    const unsigned resets = m_firmware.resetCount();
    if (m_firmware.tick(now) == 0)
        return;
    describeWatchdog(true, resets, now, events);
    m_changed.notify_all();
}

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

void SimulatedBoard::announce(const std::string& event) const
{
    if (m_options.onEvent)
        m_options.onEvent(event);
}

} // namespace board
