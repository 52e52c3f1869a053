// SPDX-License-Identifier: MIT

#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

// Asks for a better scheduling priority for a thread of this process (its kernel id, gettid()), as sound
// servers do for the threads that feed a device, without requiring any privilege: real-time from RealtimeKit
// within the limits it sets, else a better nice value where RLIMIT_NICE (or a capability) allows it;
// otherwise the thread stays as it is. Returns what it got, in words for the log. askRealtimeKit false: the
// caller knows that no system bus answers, and the bus is left alone. Asked, a silent bus holds the caller
// for about half a second, and so does each call RealtimeKit leaves unanswered, so a thread that must not
// wait has another ask for it.
std::string raiseThreadPriority(pid_t thread, bool askRealtimeKit);

} // namespace platform
