// SPDX-License-Identifier: MIT

#pragma once

#include "board/firmware.h"
#include "driver/device.h"
#include "driver/pipeserver.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace board {

struct BoardOptions
{
    std::string instance = "board0";
    std::string eepromPath; // empty: defaultEepromPath(instance)
    Serial serial{1, 0, 3, 17};
    std::size_t recordLimit = 100000; // command reports kept for commands(); the count goes on
    // One line per event (published, armed, disarmed, RESET, settings, faults, unplug, plug). Called on
    // any of the board's or the caller's threads, never with the board's lock held.
    std::function<void(const std::string&)> onEvent;
};

// Faults hold until they are changed. A hang takes the request and never answers it.
struct Faults
{
    std::optional<int> shortRead;  // reads answer with this many bytes of the status report
    std::optional<int> shortWrite; // writes report this count taken (the report still counts)
    bool readHangs = false;
    bool writeHangs = false; // the report is taken but neither recorded nor acted on

    friend bool operator==(const Faults&, const Faults&) = default;
};

// The firmware served on the board's pipes, for in-process use by tests and inside tolvane-board.
class SimulatedBoard : private driver::Device
{
public:
    static constexpr int MaxShortTransfer = 63;

    struct WatchdogView
    {
        bool armed;
        std::chrono::milliseconds left;
        unsigned resets;
    };

    struct Command
    {
        Clock::time_point arrival;
        protocol::Report bytes;
    };

    struct Status
    {
        bool plugged;
        WatchdogView watchdog;
        std::uint16_t inputs;
        std::uint8_t outputs;
        Settings settings;
        Serial serial;
        Faults faults;
        std::size_t commands;                         // command reports received in all
        std::optional<std::uint32_t> lastCommandWord; // of the latest one
        std::size_t reads;                            // read requests taken in all
        std::size_t unanswered;                       // requests a hang fault has kept
    };

    // Powers the firmware up with the settings from the EEPROM file (a problem with it goes to stderr).
    explicit SimulatedBoard(BoardOptions options);
    // Stops serving and withdraws the interface: every client sees the device gone.
    ~SimulatedBoard();
    SimulatedBoard(const SimulatedBoard&) = delete;
    SimulatedBoard& operator=(const SimulatedBoard&) = delete;

    // Publishes the interface and starts serving it; once only.
    bool start(std::string* error);
    // Empty while unplugged or before start.
    std::string devicePath() const;
    const std::string& eepromPath() const { return m_eepromPath; }

    // False (nothing changed) for a count outside 0..MaxShortTransfer.
    bool setShortRead(std::optional<int> bytes);
    bool setShortWrite(std::optional<int> bytes);
    void setReadHangs(bool hangs);
    void setWriteHangs(bool hangs);
    void clearFaults();

    // The interface disappears: connections closed, registry entry removed. The firmware runs on.
    void unplug();
    // Publishes the interface again; true when it is published (also when it was).
    bool plug(std::string* error);

    void setInputs(std::uint16_t bits);
    std::uint8_t outputs() const;
    WatchdogView watchdog() const;
    Status status() const;
    // The latest command reports received (at most limit), oldest first.
    std::vector<Command> commands(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
    std::size_t commandCount() const;
    // When the latest read requests arrived (at most limit), oldest first.
    std::vector<Clock::time_point>
    readArrivals(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;
    // Waits until predicate holds for the board's status, or limit passes; the predicate's last answer.
    // The predicate runs under the board's lock: it must not call the board.
    bool waitUntil(const std::function<bool(const Status&)>& predicate,
                   std::chrono::milliseconds limit) const;
    bool waitForCommands(std::size_t total, std::chrono::milliseconds limit) const;

private:
    // The device behind the pipes, called on the pipe server's thread.
    std::optional<driver::Packet> read(const driver::Request& request) override;
    std::optional<std::uint32_t> write(const driver::Request& request, const driver::Packet& packet) override;
    void cancel(driver::TransferId) override {}

    // Changes one fault and tells of it; nothing when it holds that value already.
    template <typename Value> void setFault(Value Faults::*fault, Value value, const std::string& event);
    // A ring of the latest recordLimit entries, count of them seen before this one; the lock must be held.
    template <typename Entry>
    void remember(std::vector<Entry>& record, std::size_t count, const Entry& entry) const;
    template <typename Entry>
    std::vector<Entry> latest(const std::vector<Entry>& record, std::size_t count, std::size_t limit) const;
    // Announces the watchdog running out when it does, also while nobody talks to the board.
    void runWatchdog();
    // With m_plugMutex held.
    bool publishInterface(std::string* error);
    // False when it was not published.
    bool withdrawInterface();
    // Saves settings the board has answered; retry: the last save of them failed.
    void keepSettings(const Settings& settings, bool retry, std::vector<std::string>& events);
    // The lock must be held.
    void advance(Clock::time_point now, std::vector<std::string>& events);
    Status statusLocked(Clock::time_point now) const;
    void describeWatchdog(bool wasArmed, unsigned resetsBefore, Clock::time_point now,
                          std::vector<std::string>& events) const;
    void announce(const std::vector<std::string>& events) const;
    void announce(const std::string& event) const;

    const BoardOptions m_options;
    const std::string m_eepromPath;

    // Plugging and unplugging, one at a time.
    std::mutex m_plugMutex;
    std::unique_ptr<driver::PipeServer> m_server;
    std::thread m_watchdogThread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    Firmware m_firmware;
    Faults m_faults;
    std::string m_devicePath;
    std::vector<Command> m_record;               // a ring once it holds recordLimit
    std::vector<Clock::time_point> m_readRecord; // the same for read requests, counted by m_reads
    std::size_t m_commandCount = 0;
    std::optional<std::uint32_t> m_lastCommandWord;
    std::size_t m_reads = 0;
    std::size_t m_unanswered = 0;
    std::optional<Settings> m_unsavedSettings; // answered, but the file does not hold them yet
    unsigned m_failedSaves = 0;
};

} // namespace board
