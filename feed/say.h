// SPDX-License-Identifier: MIT

#pragma once

#include <string>

namespace feed {

// One line on stderr, prefixed with the program's name, that never waits for whoever reads stderr (the
// journal's stream can fill as a pipe can). Any thread.
void say(const std::string& line);

} // namespace feed
