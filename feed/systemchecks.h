// SPDX-License-Identifier: MIT

#pragma once

#include "feed/healthcheck.h"

#include <chrono>
#include <memory>
#include <string>

namespace feed {

// The checks that ask the service manager over the system bus: CheckKind::Unit (the unit is not failed, and
// is active once it has been) and CheckKind::Pid1 (the manager answers within the check's seconds); nullptr
// for any other kind. Each round opens a connection of its own, bounded as the round is.
std::unique_ptr<HealthCheck> makeSystemCheck(const CheckSpec& spec);

// Asks logind for an orderly reboot, by the deadline; false, with the reason in words, when it is refused or
// unanswered.
bool requestReboot(std::chrono::steady_clock::time_point deadline, std::string* problem);

} // namespace feed
