// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

namespace platform {

// The answer of a box that the user dismissed with OK.
inline constexpr int IDOK = 1;

// A box with the warning icon and one OK button, captioned with the application title (the executable's
// base name). Returns IDOK once the user has dismissed it, 0 when it cannot be shown (no application).
// On the GUI thread it is modal. On any other thread the GUI thread shows it without blocking its own
// windows, and the calling thread waits for the answer; a worker ended by force meanwhile unwinds and
// its box closes.
int messageBox(const QString& text);

// The executable's base name without its extension: the caption of every box and the name that starts
// every line the program writes on stderr. Needs no application object.
QString applicationTitle();

} // namespace platform
