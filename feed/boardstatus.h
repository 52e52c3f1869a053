// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/report.h"

#include <string>

namespace feed {

// A status report as `tolvane-feed --status` prints it: one name=value a line, for people and scripts.
std::string describeStatus(const protocol::Report& status);

} // namespace feed
