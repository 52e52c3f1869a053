// SPDX-License-Identifier: MIT

#include "platform/gui/guithread.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, Clock::duration limit = 5s)
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::yield();
    }
    return true;
}

// This test's thread is the GUI thread: while it runs no event loop, it takes no hand-off.
TEST(GuiThreadWatch, AGuiThreadThatTakesNothingForLongerThanTheLimitIsSeenAndItsReturnToo)
{
    const int owner = 0;
    platform::GuiThreadWatch watch(&owner, 300ms, 10ms);
    const auto start = Clock::now();
    ASSERT_TRUE(watch.responsive()); // hands over its first empty job

    // Merely busy for less than the limit is not stopped.
    while (watch.responsive())
        ASSERT_LT(Clock::now() - start, 5s) << "a GUI thread taking nothing was never seen";
    EXPECT_GE(Clock::now() - start, 300ms);

    EXPECT_TRUE(waitFor([&] { return watch.responsive(); }));
    platform::cancelGuiThreadJobs(&owner);
}

} // namespace
