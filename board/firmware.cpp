// SPDX-License-Identifier: MIT

#include "board/firmware.h"

#include "protocol/hex.h"
#include "protocol/littleendian.h"

#include <algorithm>
#include <limits>

namespace board {

namespace {

// An option byte on the settings line: two hex digits, no prefix.
std::string optionDigits(std::uint8_t value)
{
    const auto digits = protocol::hexDigits(value);
    return {digits.begin(), digits.end()};
}

} // namespace

// Gives one line such as "timeout=1000 powerup=5000 options=12,00,00", with the option bytes in
// the order launch, minimize, power-up.
std::string describeSettings(const Settings& settings)
{
    return "timeout=" + std::to_string(settings.timeoutMs) +
           " powerup=" + std::to_string(settings.powerUpTimeoutMs) +
           " options=" + optionDigits(settings.startOnLaunch) + "," +
           optionDigits(settings.minimizeOnLaunch) + "," + optionDigits(settings.startOnPowerUp);
}

// Construction counts as a power-up at now, so the watchdog may be armed before any command
// arrives.
Firmware::Firmware(const Settings& settings, const Serial& serial, Clock::time_point now)
    : m_settings(settings), m_serial(serial)
{
    powerUp(now);
}

bool Firmware::acceptCommand(const protocol::Report& command, Clock::time_point now)
{
    // A RUN that comes after the deadline is too late to save the computer.
    tick(now);
    // Anything else is not a report of this protocol, and a watchdog must not act on noise.
    if (command[protocol::Byte42Offset] != protocol::Byte42Value)
        return false;

    // Kept to tell whether the report changed a setting, which is what the result says. Outputs
    // and the deadline do not count, so a repeated RUN with equal settings returns false. A
    // command word other than RUN or STOP still stores settings and outputs but leaves the
    // deadline as it was.
    const Settings previous = m_settings;
    m_settings.timeoutMs = protocol::timeout(command.data());
    m_settings.powerUpTimeoutMs = static_cast<std::uint32_t>(protocol::timeoutPowerUp(command.data()));
    m_settings.startOnLaunch = command[protocol::StartOnLaunchOffset];
    m_settings.minimizeOnLaunch = command[protocol::MinimizeOnLaunchOffset];
    m_settings.startOnPowerUp = command[protocol::StartOnPowerUpOffset];
    m_outputs = command[protocol::OutputsOffset];

    const std::uint32_t word = protocol::commandWord(command.data());
    if (word == protocol::WD_CMD_RUN)
        arm(now, m_settings.timeoutMs);
    else if (word == protocol::WD_CMD_STOP)
        m_deadline.reset();
    return m_settings != previous;
}

// Catches up on every deadline passed since the last call. With a deadline at 1000 ms, start on
// power-up set and a power-up timeout of 500 ms, a tick at 2100 ms records resets at 1000, 1500
// and 2000, returns 3 and leaves the deadline at 2500. The loop ends because arm() adds at least 1
// ms each time.
unsigned Firmware::tick(Clock::time_point now)
{
    unsigned resets = 0;
    while (m_deadline && *m_deadline <= now) {
        // The reset happened at the deadline, however late this tick comes.
        const Clock::time_point at = *m_deadline;
        ++m_resetCount;
        ++resets;
        m_resetTimes.push_back(at);
        // Drops the oldest time once the history is full; m_resetCount goes on counting.
        if (m_resetTimes.size() > ResetHistory)
            m_resetTimes.pop_front();
        powerUp(at);
    }
    return resets;
}

// Does not tick, so resets that are due but not yet processed are missing from the count.
protocol::Report Firmware::statusReport(Clock::time_point now) const
{
    protocol::Report status{};
    protocol::storeTimeout(status.data(), m_settings.timeoutMs);
    protocol::storeTimeoutPowerUp(status.data(), static_cast<std::int32_t>(m_settings.powerUpTimeoutMs));
    status[protocol::StartOnLaunchOffset] = m_settings.startOnLaunch;
    status[protocol::MinimizeOnLaunchOffset] = m_settings.minimizeOnLaunch;
    status[protocol::StartOnPowerUpOffset] = m_settings.startOnPowerUp;
    std::copy(m_serial.begin(), m_serial.end(), status.begin() + protocol::SerialOffset);
    // Bit n of m_inputs is input n: 0x0005 reports inputs 0 and 2 as set.
    for (std::size_t input = 0; input < protocol::InputCount; ++input)
        protocol::storeInput(status.data(), input, (m_inputs >> input) & 1);

    status[WatchdogStateOffset] = armed() ? WatchdogArmed : WatchdogDisarmed;
    // The field has two bytes, so the count stays at 65535 instead of wrapping to 0.
    protocol::storeLittleEndian(status.data() + ResetCountOffset, std::min(m_resetCount, 0xFFFFu), 2);
    // Limited in the wide type first, since narrowing a larger value would wrap it.
    const auto left = std::min<std::chrono::milliseconds::rep>(timeLeft(now).count(),
                                                               std::numeric_limits<std::uint32_t>::max());
    protocol::storeLittleEndian(status.data() + TimeLeftOffset, static_cast<std::uint32_t>(left), 4);
    return status;
}

void Firmware::setInputs(std::uint16_t bits)
{
    m_inputs = bits;
}

std::chrono::milliseconds Firmware::timeLeft(Clock::time_point now) const
{
    if (!m_deadline || *m_deadline <= now)
        return std::chrono::milliseconds(0);
    // Rounded up, so 0.3 ms still shows as 1 and 0 is left for no deadline or one that has been
    // reached.
    return std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - now);
}

// Settings and inputs survive a reset; outputs and any running deadline do not.
void Firmware::powerUp(Clock::time_point now)
{
    m_outputs = 0;
    m_deadline.reset();
    if (m_settings.startOnPowerUp == protocol::OptionSet)
        arm(now, m_settings.powerUpTimeoutMs);
}

// Replaces a deadline already running, which is how each RUN restarts the countdown.
void Firmware::arm(Clock::time_point now, std::uint32_t timeoutMs)
{
    // A zero timeout still runs out, but once a millisecond rather than in a tight loop.
    m_deadline = now + std::chrono::milliseconds(std::max<std::uint32_t>(timeoutMs, 1));
}

} // namespace board
