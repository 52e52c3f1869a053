// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <ostream>

// Lets GoogleTest print texts in its messages.
void PrintTo(const QString& text, std::ostream* out);
