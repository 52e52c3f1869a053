// SPDX-License-Identifier: MIT

#pragma once

namespace platform {

// Whether the machine has a system bus to ask (RealtimeKit, logind): without one there is nobody to ask,
// and no reason to start Qt's D-Bus machinery for it.
bool systemBusExpected();

} // namespace platform
