// SPDX-License-Identifier: MIT

#pragma once

#include "board/firmware.h"

#include <string>

namespace board {

// The board's EEPROM: its settings in a small text file of its own (the format is in docs/board.md).

// Factory defaults when the file does not exist. When it cannot be read, is not a regular file (a symlink
// is not followed) or is not a valid image, the defaults too, with the reason in problem.
Settings loadSettings(const std::string& path, std::string* problem);

// Replaces the file atomically (a synced temporary file renamed over it), creating its directory. What is
// at path must be a regular file or nothing: a symlink or anything else is left alone and refused.
bool saveSettings(const std::string& path, const Settings& settings, std::string* error);

// $XDG_STATE_HOME/tolvane-board/<instance>.eeprom, else ~/.local/state/tolvane-board/<instance>.eeprom;
// empty when there is no home directory either.
std::string defaultEepromPath(const std::string& instance);

// The file's content for these settings.
std::string formatSettings(const Settings& settings);

} // namespace board
