// SPDX-License-Identifier: MIT

#include "platform/os/threadpriority.h"
#include "platform/os/wakeup.h"
#include "tests/platform/os/privatesystembus.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <linux/capability.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace std::chrono_literals;
using platform::raiseThreadPriority;
using testsupport::PrivateBus;
using testsupport::SystemBusAddress;
using Clock = std::chrono::steady_clock;

namespace {

// Closes the parenthesis that each expected "normal priority (" text opens. It appears only if no
// better nice value was allowed either, which the fixture and raiseElsewhere arrange.
constexpr const char* FallBack = "; no better nice value allowed)";

// Filled in by the raised thread and read by the test only after the join, so it needs no lock.
struct Raised
{
    std::string words;
    Clock::duration took{};
    pid_t thread = 0;
    bool niceRefused = false;
};

// raiseThreadPriority for a thread of its own, so that what it gets stays there, and without
// CAP_SYS_NICE (capabilities are per thread), so that only RealtimeKit can do better. bus, when given,
// is served meanwhile, as a fake service's loop.
Raised raiseElsewhere(bool askRealtimeKit, sd_bus* bus = nullptr)
{
    Raised raised;
    const platform::WakeUp done;
    std::thread thread([&] {
        raised.thread = gettid();
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 spreads the capability bits over two 32-bit words, hence the array and the
        // index and mask macros. The sets are read first so that writing them back changes nothing
        // but this one effective bit.
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (syscall(SYS_capget, &header, data) == 0) {
            data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
            syscall(SYS_capset, &header, data);
        }
        // A probe with the smallest improvement, 0 to -1. If it were allowed, raiseThreadPriority
        // could do better without RealtimeKit and the expected words would not hold.
        raised.niceRefused = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -1) != 0;
        const auto begun = Clock::now();
        raised.words = raiseThreadPriority(gettid(), askRealtimeKit);
        raised.took = Clock::now() - begun;
        done.signal();
    });
    // raiseThreadPriority may block on a reply that only this loop can send, so the bus is served
    // until the thread signals that it is finished.
    for (;;) {
        // Until it returns 0: only then does sd_bus_get_events ask for input again.
        while (bus && sd_bus_process(bus, nullptr) > 0) {
        }
        if (done.signalled())
            break;
        // poll ignores a negative descriptor, so without a bus the same array waits for the thread
        // alone.
        pollfd fds[2] = {{done.fd(), POLLIN, 0}, {bus ? sd_bus_get_fd(bus) : -1, 0, 0}};
        if (bus)
            fds[1].events = static_cast<short>(sd_bus_get_events(bus));
        // The timeout ends nothing; it only sends the loop round again.
        poll(fds, 2, 10'000);
    }
    // The thread writes to locals of this function, so it must have ended before they are returned
    // or destroyed.
    thread.join();
    return raised;
}

// Resource limits belong to the whole process, so they are saved before each test and put back
// after it.
class ThreadPriorityTest : public ::testing::Test
{
protected:
    // No nice value from the limit either.
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_NICE, &m_nice), 0);
        ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &m_rtTime), 0);
        // A soft limit of 0 allows no nice value below 0. The hard limit stays as it was, so
        // TearDown can raise the soft one again without privilege.
        const rlimit none{0, m_nice.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NICE, &none), 0);
    }
    void TearDown() override
    {
        setrlimit(RLIMIT_NICE, &m_nice);
        setrlimit(RLIMIT_RTTIME, &m_rtTime);
    }

    testsupport::TempRuntimeDir dir;
    rlimit m_nice{};
    rlimit m_rtTime{};
};

TEST_F(ThreadPriorityTest, WithoutAnAnsweringBusOrRealtimeKitStaysAsItIsWithinItsBound)
{
    PrivateBus running(dir.path(), "running");
    PrivateBus stopped(dir.path(), "stopped");
    // The stopped daemon's socket still listens, so the kernel accepts a connection but no answer
    // ever comes.
    stopped.stop();

    struct Case
    {
        const char* name;
        std::string address;
        bool ask;
        const char* problem;
        // A lower bound above zero shows that the call really waited for an answer before it gave
        // up.
        Clock::duration atLeast;
        Clock::duration below;
    };
    // The first two cases share the stopped bus and the expected words, so only time tells them
    // apart: under 200 ms when not asked, at least 450 ms when asked.
    const Case cases[] = {
        {"not asked: the bus is left alone", stopped.address(), false, "no system bus answers", 0ms, 200ms},
        {"a stopped bus", stopped.address(), true, "no system bus answers", 450ms, 1000ms},
        {"no bus", "unix:path=" + dir.path() + "/none", true, "system bus unreachable", 0ms, 200ms},
        {"a bus without RealtimeKit", running.address(), true, "RealtimeKit not available", 0ms, 400ms},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const SystemBusAddress system(test.address);
        const Raised raised = raiseElsewhere(test.ask);
        ASSERT_TRUE(raised.niceRefused) << "the test cannot keep its thread from a better nice value";
        EXPECT_EQ(raised.words, std::string("normal priority (") + test.problem + FallBack);
        EXPECT_GE(raised.took, test.atLeast);
        EXPECT_LT(raised.took, test.below);
        std::printf("%s: %.0f ms\n", test.name,
                    std::chrono::duration<double, std::milli>(raised.took).count());
    }
}

// RealtimeKit as far as the request goes: its limits as properties, and who asked for what.
class FakeRealtimeKit
{
public:
    explicit FakeRealtimeKit(const std::string& address)
    {
        // Static because sd-bus keeps a pointer to the table instead of copying it. The zero
        // offsets hand the callbacks the userdata itself, which is this object, so it must stay at
        // its address.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("MaxRealtimePriority", "i", getMaxPriority, 0, 0),
            SD_BUS_PROPERTY("RTTimeUSecMax", "x", getMaxRealtimeUsec, 0, 0),
            SD_BUS_METHOD("MakeThreadRealtime", "tu", "", makeThreadRealtime, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        std::tie(m_bus, m_object) =
            testsupport::serve(address, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                               "org.freedesktop.RealtimeKit1", vtable, this);
    }

    // For raiseElsewhere, which runs the callbacks on the test's own thread; the fields below
    // therefore need no lock.
    sd_bus* bus() const { return m_bus.get(); }

    std::int32_t maxPriority = 20;
    std::int64_t maxRealtimeUsec = 200'000;
    bool refuse = false;
    // The last request: thread and priority.
    std::optional<std::pair<std::uint64_t, std::uint32_t>> asked;

private:
    static int getMaxPriority(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                              void* userdata, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "i", static_cast<FakeRealtimeKit*>(userdata)->maxPriority);
    }
    static int getMaxRealtimeUsec(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                                  void* userdata, sd_bus_error*)
    {
        return sd_bus_message_append(reply, "x", static_cast<FakeRealtimeKit*>(userdata)->maxRealtimeUsec);
    }
    static int makeThreadRealtime(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<FakeRealtimeKit*>(userdata);
        std::uint64_t thread = 0;
        std::uint32_t priority = 0;
        // The variables must have exactly the widths "tu" names, 64 and 32 bits, as sd-bus writes
        // through the pointers unchecked. A negative return becomes an error reply.
        if (const int r = sd_bus_message_read(call, "tu", &thread, &priority); r < 0)
            return r;
        // Noted before the refusal, so that a refused request can be checked too.
        self->asked.emplace(thread, priority);
        if (self->refuse)
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                                    "Operation not permitted");
        return sd_bus_reply_method_return(call, "");
    }

    // Declared before the slot, so that the slot is released first and the bus closed after it.
    testsupport::Bus m_bus;
    testsupport::Slot m_object;
};

TEST_F(ThreadPriorityTest, TakesRealTimeFromRealtimeKitWithinItsLimits)
{
    PrivateBus bus(dir.path(), "bus");
    const SystemBusAddress system(bus.address());
    FakeRealtimeKit realtimeKit(bus.address());

    struct Case
    {
        const char* name;
        std::int32_t maxPriority;
        bool refuse;
        // Empty when no request may reach the service at all.
        std::optional<std::uint32_t> asked;
        std::string words;
    };
    // The priority asked for is 10 or the service's limit, whichever is lower: 10 under a limit of
    // 20, 5 under a limit of 5. A limit of 0 leaves nothing to ask for.
    const Case cases[] = {
        {"a modest priority within a higher limit", 20, false, 10u, "real-time priority 10 (RealtimeKit)"},
        {"a lower limit", 5, false, 5u, "real-time priority 5 (RealtimeKit)"},
        {"refused", 20, true, 10u,
         std::string("normal priority (RealtimeKit: Operation not permitted") + FallBack},
        {"no real time to give", 0, false, std::nullopt,
         std::string("normal priority (RealtimeKit not available") + FallBack},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        realtimeKit.maxPriority = test.maxPriority;
        realtimeKit.refuse = test.refuse;
        // Otherwise the previous case's request would pass for this one's.
        realtimeKit.asked.reset();
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        // An earlier case may have left the hard limit at 200000, and raising it again takes
        // privilege. The result decides whether the limits can be checked below.
        const bool rtTimeReset = setrlimit(RLIMIT_RTTIME, &unlimited) == 0;

        const Raised raised = raiseElsewhere(true, realtimeKit.bus());
        EXPECT_EQ(raised.words, test.words);
        if (test.asked) {
            ASSERT_TRUE(realtimeKit.asked);
            // The service must be given the kernel's id of the raised thread, not that of the
            // thread serving the bus.
            EXPECT_EQ(realtimeKit.asked->first, static_cast<std::uint64_t>(raised.thread));
            EXPECT_EQ(realtimeKit.asked->second, *test.asked);
            // RealtimeKit grants only to a process whose real-time CPU time is limited within its bound.
            rlimit rtTime{};
            ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &rtTime), 0);
            if (rtTimeReset) {
                EXPECT_EQ(rtTime.rlim_cur, 200'000u);
                EXPECT_EQ(rtTime.rlim_max, 200'000u);
            }
        } else {
            EXPECT_FALSE(realtimeKit.asked);
        }
    }
}

} // namespace
