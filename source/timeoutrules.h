// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <cstdint>

// What the two timeout settings take: their sliders' range and step, and the Setup buttons' rule.
struct TimeoutRange
{
    std::int32_t step;
    std::int32_t min;
    std::int32_t max;
};

inline constexpr TimeoutRange WatchdogTimeoutRange = {100, 1000, 60000};
inline constexpr TimeoutRange PowerUpTimeoutRange = {10000, 60000, 600000};

// atol: leading blanks, an optional sign, then digits up to the first other character; 0 without digits.
std::int32_t textToNumber(const QString& text);

// The Setup rule: down to the step, then the limits compared unsigned, so a negative value is too large.
std::int32_t applySetupRule(std::int32_t value, const TimeoutRange& range);

// A label or tooltip: format with its %1 taken by the value, then "ms".
QString withMs(const char* format, std::int32_t value);
