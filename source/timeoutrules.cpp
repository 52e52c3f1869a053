// SPDX-License-Identifier: MIT

#include "source/timeoutrules.h"

#include <cstdlib>

std::int32_t textToNumber(const QString& text)
{
    return static_cast<std::int32_t>(std::atol(text.toLatin1().constData()));
}

QString withMs(const QString& format, std::int32_t value)
{
    // No blank is added: "%1" with 500 gives "500ms".
    return format.arg(value) + QStringLiteral("ms");
}
