// SPDX-License-Identifier: MIT

#include "tests/support/qtprinters.h"

// Writes the text as UTF-8 between double quotes, without escaping.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
