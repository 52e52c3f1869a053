// SPDX-License-Identifier: MIT

#include "platform/os/workerthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkerThread, RunsOnlyOnceResumedAndReturnsItsCode)
{
    // Atomic because the worker writes it while the test reads it.
    std::atomic<bool> ran{false};
    platform::WorkerThread worker([&] {
        ran = true;
        return 7u;
    });
    // A wait that runs out returns false, so this shows the function has not finished after 20 ms;
    // the flag below shows that it has not begun.
    EXPECT_FALSE(worker.wait(20ms)); // created suspended
    EXPECT_FALSE(ran);
    worker.resume();
    EXPECT_TRUE(worker.wait(5s));
    EXPECT_TRUE(ran);
    EXPECT_EQ(worker.exitCode(), 7u);
}

TEST(WorkerThread, TerminatedBeforeResumeNeverRuns)
{
    std::atomic<bool> ran{false};
    platform::WorkerThread worker([&] {
        ran = true;
        return 0u;
    });
    // Terminated before it was ever resumed, the worker must already count as ended: the later
    // resume may not start it, a wait of 0 ms succeeds, and the exit code is the 2 given here, not
    // the function's 0.
    worker.terminate(2);
    worker.resume();
    EXPECT_TRUE(worker.wait(0ms));
    EXPECT_EQ(worker.exitCode(), 2u);
    EXPECT_FALSE(ran);
}

TEST(WorkerThread, TerminateUnblocksEveryBlockingPoint)
{
    // Nobody writes to this pipe and its write end stays open until the end of the test, so the
    // read end neither gets data nor reports a hang-up that would end the wait early.
    int never[2];
    ASSERT_EQ(pipe(never), 0);
    const struct
    {
        const char* name;
        std::function<void()> block;
    } points[] = {
        {"sleepUntil", [] { platform::sleepUntil(Clock::now() + 1h); }},
        {"waitReady", [&] { platform::waitReady(never[0], POLLIN); }},
    };
    for (const auto& point : points) {
        std::atomic<bool> blocking{false};
        std::atomic<bool> ranOn{false};
        platform::WorkerThread worker([&] {
            blocking = true;
            point.block();
            ranOn = true; // nothing after the blocking point may run
            return 0u;
        });
        worker.resume();
        // Terminating before the function has begun would test the case above instead, so wait for
        // its flag first.
        while (!blocking)
            std::this_thread::yield();
        // Gives the worker time to get from setting the flag into the blocking call, and shows
        // that it stays there.
        EXPECT_FALSE(worker.wait(20ms)) << point.name;
        const auto start = Clock::now();
        worker.terminate(2);
        EXPECT_TRUE(worker.wait(1s)) << point.name;
        EXPECT_LT(Clock::now() - start, 100ms) << point.name;
        EXPECT_EQ(worker.exitCode(), 2u) << point.name;
        EXPECT_FALSE(ranOn) << point.name;
    }
    close(never[0]);
    close(never[1]);
}

TEST(WorkerThread, SleepLastsUntilItsDeadline)
{
    // With -5 ms and 0 ms the deadline has passed already. Only returning too early fails; how
    // late the sleep ends is not checked.
    for (auto duration : {-5ms, 0ms, 1ms, 30ms}) {
        const auto deadline = Clock::now() + duration;
        platform::sleepUntil(deadline);
        EXPECT_GE(Clock::now(), deadline);
    }
}

} // namespace
