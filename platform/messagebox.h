#pragma once

#include <QString>

namespace platform {

// A modal box with the warning icon and one OK button, captioned with the application title (the
// executable's base name). Returns non-zero once the user has dismissed it, 0 when it cannot be shown.
int messageBox(const QString& text);

// The executable's base name without its extension: the caption of every box.
QString applicationTitle();

} // namespace platform
