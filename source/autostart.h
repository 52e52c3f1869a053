// SPDX-License-Identifier: MIT

#pragma once

#include <string>

// Starting the program with the desktop session through an XDG autostart entry: the user's own entry
// in $XDG_CONFIG_HOME/autostart, which outranks a system-wide one in $XDG_CONFIG_DIRS/autostart.
namespace autostart {

inline constexpr const char* EntryName = "org.tolvane.Tolvane.desktop";

// Whether the session starts the program: the user's entry decides when there is one, else the first
// system-wide one; an entry with Hidden=true starts nothing.
bool enabled();

// Writes the user's entry for program (an absolute path) from the autostart entry that the build makes
// (the desktop entry with the session's keys). Empty when done, else what went wrong.
std::string enable(const std::string& autostartEntry, const std::string& program);

// Removes the user's entry; when a system-wide entry would still start the program, writes a user entry
// with Hidden=true over it instead. Empty when done, else what went wrong.
std::string disable(const std::string& autostartEntry, const std::string& program);

// The autostart entry with Exec and TryExec on program, and Hidden=true when hidden.
std::string entryText(const std::string& autostartEntry, const std::string& program, bool hidden = false);

// The Exec value that runs program without arguments: quoted when it holds a reserved character, with
// the string escapes of desktop entries.
std::string execValue(const std::string& program);

} // namespace autostart
