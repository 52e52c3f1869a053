// SPDX-License-Identifier: MIT

#pragma once

#include <string>
#include <vector>

// The user's directories as the XDG base directory rules give them, and making them. An environment
// value counts only when it is an absolute path; a relative one is ignored as if unset.
namespace platform {

// $HOME, else the password database's home of the effective user; empty when neither is absolute.
std::string homeDirectory();

// $XDG_CONFIG_HOME, else <home>/.config; empty without a home.
std::string configHome();

// The absolute entries of $XDG_CONFIG_DIRS in order; /etc/xdg when it is unset or empty.
std::vector<std::string> configDirectories();

// $XDG_STATE_HOME, else <home>/.local/state; empty without a home.
std::string stateHome();

// Creates each missing directory of path with mode 0700 (mkdir -p). Directories already there, and
// symlinks to directories, are taken as they are; true when path is a directory at the end. Else false
// with errno set (ENOTDIR when something else is in the way).
bool makeDirectories(const std::string& path);

} // namespace platform
