// SPDX-License-Identifier: MIT

#include "source/timeoutrules.h"

#include <cstdlib>

std::int32_t textToNumber(const QString& text)
{
    return static_cast<std::int32_t>(std::atol(text.toLatin1().constData()));
}

std::int32_t applySetupRule(std::int32_t value, const TimeoutRange& range)
{
    value = value / range.step * range.step;
    if (static_cast<std::uint32_t>(value) > static_cast<std::uint32_t>(range.max))
        value = range.max;
    if (static_cast<std::uint32_t>(value) < static_cast<std::uint32_t>(range.min))
        value = range.min;
    return value;
}

QString withMs(const char* format, std::int32_t value)
{
    return QString::fromLatin1(format).arg(value) + QStringLiteral("ms");
}
