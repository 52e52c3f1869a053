// SPDX-License-Identifier: MIT

#include "source/feedingrules.h"

#include "protocol/report.h"

#include <algorithm>

// Rounds and limits timeouts, picks each cycle's command word, tracks a pending sleep through two
// atomic flags, and fills numbered places in texts.
std::int32_t applySetupRule(std::int32_t value, const TimeoutRange& range)
{
    value = value / range.step * range.step;
    // Compared unsigned, -500 is above max and becomes max; with step 100, -50 has already become
    // 0 and rises to min.
    if (static_cast<std::uint32_t>(value) > static_cast<std::uint32_t>(range.max))
        value = range.max;
    if (static_cast<std::uint32_t>(value) < static_cast<std::uint32_t>(range.min))
        value = range.min;
    return value;
}

std::int32_t sliderValue(std::int32_t stored, const TimeoutRange& range)
{
    return std::clamp(stored, range.min, range.max) / range.step * range.step;
}

std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked)
{
    if (started)
        return protocol::WD_CMD_RUN;
    if (!startOnPowerUpChecked)
        return protocol::WD_CMD_STOP;
    return std::nullopt;
}

std::uint32_t CommandWordRule::next(bool started, bool startOnPowerUpChecked, bool sleeping)
{
    if (const auto word = commandWordFor(started, startOnPowerUpChecked))
        m_kept = *word;
    return sleeping ? protocol::WD_CMD_STOP : m_kept;
}

void SleepLatch::announce()
{
    // Set before m_asleep, so a feeding thread that sees the sleep also finds its STOP awaited.
    m_stopAwaited = true;
    m_asleep = true;
}

bool SleepLatch::wake()
{
    m_stopAwaited = false;
    return m_asleep.exchange(false);
}

bool SleepLatch::stopWritten(bool writtenAsleep)
{
    // A word chosen before the sleep must not use up the flag, as it may be RUN.
    return writtenAsleep && m_stopAwaited.exchange(false);
}

bool SleepLatch::takeStop()
{
    return m_stopAwaited.exchange(false);
}

std::string fillIn(const char* text, std::initializer_list<std::string_view> values)
{
    std::string filled;
    for (const char* at = text; *at; ++at) {
        const auto index = static_cast<std::size_t>(at[1] - '1');
        // A %3 with only two values has index 2 and is copied as it stands.
        if (at[0] == '%' && at[1] >= '1' && index < values.size()) {
            filled += values.begin()[index];
            ++at;
        } else {
            filled += *at;
        }
    }
    return filled;
}
