// SPDX-License-Identifier: MIT

#pragma once

#include <functional>

namespace platform {

// Hands work to the GUI thread from any thread without waiting for it: the job runs there at the
// next turn of its event loop, in the order posted. The hand-off is a queue under a std::mutex and an
// eventfd that the GUI thread watches, so ThreadSanitizer sees the ordering (Qt's own posted events go
// through locks it cannot see). Needs a QCoreApplication; jobs posted without one are dropped.
void postToGuiThread(const void* owner, std::function<void()> job);

// Drops the jobs of owner that have not run yet; for an owner being destroyed.
void cancelGuiThreadJobs(const void* owner);

} // namespace platform
