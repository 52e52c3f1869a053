// SPDX-License-Identifier: MIT

#pragma once

#include <optional>

// The program's command line, read before anything needs a display or takes the single-instance lock.
namespace commandline {

// Carries out --help, --version and --autostart, or reports a bad command line, and gives the exit
// status; nothing when the program is to start its window as usual (no options, or Qt's own only).
std::optional<int> run(int argc, char** argv);

} // namespace commandline
