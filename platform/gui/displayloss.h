// SPDX-License-Identifier: MIT

#pragma once

#include <functional>

namespace platform {

// When the connection to the X server breaks, Qt says so and ends the process with exit(), whose exit
// handlers and static destructors would then run while other threads still work. From this call on, such
// an end runs beforeEnd instead, once, on the thread that noticed, and then ends the process at once with
// status 1, skipping them; Qt's own message is left out, so that beforeEnd says what happened.
void onDisplayLost(std::function<void()> beforeEnd);

} // namespace platform
