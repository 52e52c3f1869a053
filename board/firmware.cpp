#include "firmware.h"

#include <algorithm>
#include <limits>

namespace board {

namespace {

void storeLittleEndian(std::uint8_t* at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

Firmware::Firmware(const Settings& settings, const Serial& serial, Clock::time_point now)
    : m_settings(settings), m_serial(serial)
{
    powerUp(now);
}

bool Firmware::acceptCommand(const report::Report& command, Clock::time_point now)
{
    // A RUN that comes after the deadline is too late to save the computer.
    tick(now);
    // Anything else is not a report of this protocol, and a watchdog must not act on noise.
    if (command[report::Byte42Offset] != report::Byte42Value)
        return false;

    const Settings previous = m_settings;
    m_settings.timeoutMs = report::timeout(command.data());
    m_settings.powerUpTimeoutMs = static_cast<std::uint32_t>(report::timeoutPowerUp(command.data()));
    m_settings.startOnLaunch = command[report::StartOnLaunchOffset];
    m_settings.minimizeOnLaunch = command[report::MinimizeOnLaunchOffset];
    m_settings.startOnPowerUp = command[report::StartOnPowerUpOffset];
    m_outputs = command[report::OutputsOffset];

    const std::uint32_t word = report::commandWord(command.data());
    if (word == report::WD_CMD_RUN)
        arm(now, m_settings.timeoutMs);
    else if (word == report::WD_CMD_STOP)
        m_deadline.reset();
    return m_settings != previous;
}

unsigned Firmware::tick(Clock::time_point now)
{
    unsigned resets = 0;
    while (m_deadline && *m_deadline <= now) {
        // The reset happened at the deadline, however late this tick comes.
        const Clock::time_point at = *m_deadline;
        ++m_resetCount;
        ++resets;
        m_resetTimes.push_back(at);
        if (m_resetTimes.size() > ResetHistory)
            m_resetTimes.pop_front();
        powerUp(at);
    }
    return resets;
}

report::Report Firmware::statusReport(Clock::time_point now) const
{
    report::Report status{};
    report::storeTimeout(status.data(), m_settings.timeoutMs);
    report::storeTimeoutPowerUp(status.data(), static_cast<std::int32_t>(m_settings.powerUpTimeoutMs));
    status[report::StartOnLaunchOffset] = m_settings.startOnLaunch;
    status[report::MinimizeOnLaunchOffset] = m_settings.minimizeOnLaunch;
    status[report::StartOnPowerUpOffset] = m_settings.startOnPowerUp;
    std::copy(m_serial.begin(), m_serial.end(), status.begin() + report::SerialOffset);
    for (std::size_t input = 0; input < report::InputCount; ++input)
        report::storeInput(status.data(), input, (m_inputs >> input) & 1);

    status[WatchdogStateOffset] = armed() ? WatchdogArmed : WatchdogDisarmed;
    storeLittleEndian(status.data() + ResetCountOffset, std::min(m_resetCount, 0xFFFFu), 2);
    const auto left = std::min<std::chrono::milliseconds::rep>(timeLeft(now).count(),
                                                               std::numeric_limits<std::uint32_t>::max());
    storeLittleEndian(status.data() + TimeLeftOffset, static_cast<std::uint32_t>(left), 4);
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
    return std::chrono::ceil<std::chrono::milliseconds>(*m_deadline - now);
}

void Firmware::powerUp(Clock::time_point now)
{
    m_outputs = 0;
    m_deadline.reset();
    if (m_settings.startOnPowerUp == report::OptionSet)
        arm(now, m_settings.powerUpTimeoutMs);
}

void Firmware::arm(Clock::time_point now, std::uint32_t timeoutMs)
{
    // A zero timeout still runs out, but once a millisecond rather than in a tight loop.
    m_deadline = now + std::chrono::milliseconds(std::max<std::uint32_t>(timeoutMs, 1));
}

} // namespace board
