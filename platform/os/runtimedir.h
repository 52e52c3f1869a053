// SPDX-License-Identifier: MIT

#pragma once

#include <string>

namespace platform {

// The user's private runtime directory: $XDG_RUNTIME_DIR, or /tmp/runtime-<uid> when that is unset.
// Either counts only when it is a real directory that we own with no group or other access; otherwise
// the result is empty and callers go on without it (no session lock, no devices).
std::string runtimeDirectory();

} // namespace platform
