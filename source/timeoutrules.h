// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <cstdint>

// The timeouts as the window's texts hold them; their ranges and the Setup rule are the feeding rules'.

// atol: leading blanks, an optional sign, then digits up to the first other character; 0 without digits.
std::int32_t textToNumber(const QString& text);

// A label or tooltip: format with its %1 taken by the value, then "ms".
QString withMs(const QString& format, std::int32_t value);
