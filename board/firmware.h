// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/report.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace board {

using Clock = std::chrono::steady_clock;
using Serial = std::array<std::uint8_t, protocol::SerialLength>;

// Status bytes the program only shows in its hex view carry the board's own state.
inline constexpr std::size_t WatchdogStateOffset = 19; // WatchdogDisarmed or WatchdogArmed
inline constexpr std::size_t ResetCountOffset = 20;    // 16 bits; stays at 0xFFFF once it gets there
inline constexpr std::size_t TimeLeftOffset = 22;      // 32 bits, ms; 0 while disarmed
inline constexpr std::uint8_t WatchdogDisarmed = 0x00;
inline constexpr std::uint8_t WatchdogArmed = 0x01;

// What the board keeps in its EEPROM. Option bytes are kept as they came; only 0xFF counts as set.
struct Settings
{
    std::uint16_t timeoutMs = 10000;
    std::uint32_t powerUpTimeoutMs = 120000;
    std::uint8_t startOnLaunch = protocol::OptionClear;
    std::uint8_t minimizeOnLaunch = protocol::OptionClear;
    std::uint8_t startOnPowerUp = protocol::OptionClear;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings on one line, "timeout=N powerup=N options=HH,HH,HH", as the control socket's status line
// and the board's settings events show them (docs/board.md).
std::string describeSettings(const Settings& settings);

// The board's behaviour without any I/O: the caller passes the time in and stores the settings.
class Firmware
{
public:
    // How many reset times are kept; the count goes on past it.
    static constexpr std::size_t ResetHistory = 1000;

    // Powers up at now.
    Firmware(const Settings& settings, const Serial& serial, Clock::time_point now);

    // Takes one command report. True when the settings changed: the caller stores them.
    [[nodiscard]] bool acceptCommand(const protocol::Report& command, Clock::time_point now);
    // Runs the watchdog up to now; returns how many times it ran out (each one a reset).
    unsigned tick(Clock::time_point now);
    protocol::Report statusReport(Clock::time_point now) const;

    void setInputs(std::uint16_t bits);
    std::uint16_t inputs() const { return m_inputs; }
    std::uint8_t outputs() const { return m_outputs; }
    const Settings& settings() const { return m_settings; }
    const Serial& serial() const { return m_serial; }
    bool armed() const { return m_deadline.has_value(); }
    std::optional<Clock::time_point> deadline() const { return m_deadline; }
    // Rounded up to whole ms; 0 while disarmed or once the deadline has passed.
    std::chrono::milliseconds timeLeft(Clock::time_point now) const;
    unsigned resetCount() const { return m_resetCount; }
    // When the watchdog ran out, oldest first (the last ResetHistory only).
    const std::deque<Clock::time_point>& resetTimes() const { return m_resetTimes; }

private:
    void powerUp(Clock::time_point now);
    void arm(Clock::time_point now, std::uint32_t timeoutMs);

    Settings m_settings;
    Serial m_serial;
    std::uint16_t m_inputs = 0;
    std::uint8_t m_outputs = 0;
    std::optional<Clock::time_point> m_deadline;
    unsigned m_resetCount = 0;
    std::deque<Clock::time_point> m_resetTimes;
};

} // namespace board
