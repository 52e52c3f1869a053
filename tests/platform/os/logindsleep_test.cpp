// SPDX-License-Identifier: MIT

#include "platform/os/logindsleep.h"
#include "platform/os/uniquefd.h"
#include "tests/platform/os/privatesystembus.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::LogindSleep;
using platform::UniqueFd;
using testsupport::Bus;
using testsupport::connectTo;
using testsupport::PrivateBus;
using testsupport::Slot;
using testsupport::SystemBusAddress;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* Login1Path = "/org/freedesktop/login1";
constexpr const char* Login1Manager = "org.freedesktop.login1.Manager";

// Whether every write end of a pipe nobody writes to is closed within the limit (its read end is then
// readable). The bus daemon closes its own copy only after it has passed the descriptor on, which may be
// after the receiver has closed theirs already.
bool writerClosed(const UniqueFd& readEnd, std::chrono::milliseconds limit = 5s)
{
    pollfd ready{readEnd.get(), POLLIN, 0};
    return poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

bool writerOpen(const UniqueFd& readEnd)
{
    return !writerClosed(readEnd, 0ms);
}

// logind as far as sleep goes. Inhibit hands out a pipe's write end and keeps the read end, which sees
// the end of the file once the holder lets go.
class FakeLogind
{
public:
    explicit FakeLogind(const std::string& address)
    {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_PROPERTY("PreparingForSleep", "b", getPreparing, 0, 0),
            SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
            SD_BUS_VTABLE_END,
        };
        std::tie(m_bus, m_object) =
            testsupport::serve(address, "org.freedesktop.login1", Login1Path, Login1Manager, vtable, this);
    }

    sd_bus* bus() const { return m_bus.get(); }

    // The property and the signal, as logind says a sleep comes or has ended.
    void announce(bool sleeping)
    {
        preparing = sleeping;
        if (sd_bus_emit_signal(m_bus.get(), Login1Path, Login1Manager, "PrepareForSleep", "b",
                               int(sleeping)) < 0)
            throw std::runtime_error("cannot send PrepareForSleep");
    }

    struct Inhibitor
    {
        std::vector<std::string> arguments;
        UniqueFd readEnd;
    };
    std::vector<Inhibitor> inhibitors;
    bool preparing = false;
    int preparingReads = 0;

private:
    static int inhibit(sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char* words[4] = {};
        if (sd_bus_message_read(call, "ssss", &words[0], &words[1], &words[2], &words[3]) < 0)
            return -EINVAL;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -errno;
        const UniqueFd writeEnd(ends[1]);
        self->inhibitors.push_back({{words[0], words[1], words[2], words[3]}, UniqueFd(ends[0])});
        // The message takes a copy of its own.
        return sd_bus_reply_method_return(call, "h", writeEnd.get());
    }

    static int getPreparing(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                            void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<FakeLogind*>(userdata);
        ++self->preparingReads;
        return sd_bus_message_append(reply, "b", int(self->preparing));
    }

    Bus m_bus;
    Slot m_object;
};

// Runs the loops of the object under test and of the bus connections given, as one poll loop does,
// until condition holds; false when the limit passes first. The watched descriptors wake it too.
bool runUntil(LogindSleep& sleep, const std::vector<sd_bus*>& others, const std::function<bool()>& condition,
              Clock::duration limit = 10s, const std::vector<int>& watched = {})
{
    const auto end = Clock::now() + limit;
    while (!condition()) {
        const auto now = Clock::now();
        if (now >= end)
            return false;
        auto due = end;
        if (const auto deadline = sleep.deadline())
            due = std::min(due, *deadline);
        std::vector<pollfd> fds{{sleep.fd(), sleep.events(), 0}};
        for (sd_bus* bus : others) {
            fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
            std::uint64_t busDue = 0;
            // Someone else's bus: only whether it has work now matters here.
            if (sd_bus_get_timeout(bus, &busDue) > 0 && busDue == 0)
                due = now;
        }
        for (const int fd : watched)
            fds.push_back({fd, POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        poll(fds.data(), fds.size(), static_cast<int>(std::max<decltype(left)>(left, 0)));
        sleep.process();
        for (sd_bus* bus : others)
            while (sd_bus_process(bus, nullptr) > 0) {
            }
    }
    return true;
}

class LogindSleepTest : public ::testing::Test
{
protected:
    testsupport::TempRuntimeDir dir;
};

// What ends a sleep, and what the owner hears of it: the inhibitor is taken again in each case, and
// the reading of PreparingForSleep stops.
TEST_F(LogindSleepTest, EachWayASleepEndsTakesTheInhibitorAgain)
{
    PrivateBus bus(dir.path(), "bus");
    const SystemBusAddress system(bus.address());

    struct Case
    {
        const char* name;
        std::function<void(FakeLogind&, LogindSleep&, const std::vector<bool>& heard)> wake;
        std::vector<bool> heard;
    };
    const Case cases[] = {
        {"logind announces it",
         [](FakeLogind& logind, LogindSleep&, const std::vector<bool>&) { logind.announce(false); },
         {true, false}},
        {"PreparingForSleep reads false",
         [](FakeLogind& logind, LogindSleep& sleep, const std::vector<bool>& heard) {
             const auto announced = Clock::now();
             ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return logind.preparingReads >= 1; }));
             EXPECT_GE(Clock::now() - announced, 2900ms);
             // A reading that says the sleep is still coming changes nothing: its answer takes well under
             // a millisecond, so half a second shows it.
             EXPECT_FALSE(runUntil(
                 sleep, {logind.bus()}, [&] { return heard.size() > 1 || logind.inhibitors.size() > 1; },
                 500ms));
             logind.preparing = false; // and no signal, as when logind restarted during the delay
         },
         {true, false}},
        {"the owner's awake()",
         [](FakeLogind&, LogindSleep& sleep, const std::vector<bool>&) { sleep.awake(); },
         {true}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeLogind logind(bus.address());
        std::vector<bool> heard;
        LogindSleep sleep("feeding the board", [&](bool sleeping) { heard.push_back(sleeping); });
        ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return sleep.holdsInhibitor(); }));
        ASSERT_EQ(logind.inhibitors.size(), 1u);
        EXPECT_EQ(logind.inhibitors[0].arguments,
                  (std::vector<std::string>{"sleep", "Tolvane", "feeding the board", "delay"}));
        EXPECT_TRUE(writerOpen(logind.inhibitors[0].readEnd));

        // Only logind is heard: the same signal from anyone else is not (a wake-up, here, that would be
        // heard first). The impostor's own call orders its signal before logind's at the daemon.
        const Bus impostor = connectTo(bus.address());
        ASSERT_GE(sd_bus_emit_signal(impostor.get(), Login1Path, Login1Manager, "PrepareForSleep", "b", 0),
                  0);
        ASSERT_GE(sd_bus_call_method(impostor.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
                  0);
        logind.announce(true);
        ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return !heard.empty(); }));
        EXPECT_EQ(heard, std::vector<bool>{true});
        // The owner lets the machine sleep, when it is ready.
        EXPECT_TRUE(sleep.holdsInhibitor());
        sleep.release();
        EXPECT_TRUE(writerClosed(logind.inhibitors[0].readEnd));

        test.wake(logind, sleep, heard);
        ASSERT_TRUE(runUntil(
            sleep, {logind.bus()},
            [&] { return sleep.holdsInhibitor() && heard.size() == test.heard.size() && !sleep.deadline(); }))
            << "held " << sleep.holdsInhibitor() << ", heard " << heard.size() << ", "
            << (sleep.deadline() ? "a deadline left" : "no deadline");
        EXPECT_EQ(heard, test.heard);
        ASSERT_EQ(logind.inhibitors.size(), 2u);
        EXPECT_TRUE(writerOpen(logind.inhibitors[1].readEnd));
        EXPECT_EQ(sleep.problem(), "");
    }
}

TEST_F(LogindSleepTest, ReleaseLetsGoOfTheInhibitorHeldOrOnItsWay)
{
    PrivateBus bus(dir.path(), "bus");
    const SystemBusAddress system(bus.address());
    FakeLogind logind(bus.address());
    {
        LogindSleep sleep("held", {});
        ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return sleep.holdsInhibitor(); }));
        sleep.release();
        EXPECT_FALSE(sleep.holdsInhibitor());
        EXPECT_TRUE(writerClosed(logind.inhibitors.at(0).readEnd));
    }
    {
        // Released before logind has even heard the request: its answer is dropped when it comes.
        LogindSleep sleep("on its way", {});
        sleep.release();
        ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return logind.inhibitors.size() == 2; }));
        EXPECT_TRUE(runUntil(sleep, {logind.bus()},
                             [&] { return writerClosed(logind.inhibitors[1].readEnd, 0ms); }, 5s,
                             {logind.inhibitors[1].readEnd.get()}));
        EXPECT_FALSE(sleep.holdsInhibitor());
    }
    {
        std::optional<LogindSleep> sleep;
        sleep.emplace("gone with its owner", std::function<void(bool)>{});
        ASSERT_TRUE(runUntil(*sleep, {logind.bus()}, [&] { return sleep->holdsInhibitor(); }));
        sleep.reset();
        EXPECT_TRUE(writerClosed(logind.inhibitors.at(2).readEnd));
    }
}

// The unique name of the connection on bus that is none of those given (the object under test's).
std::string otherConnection(sd_bus* asker, const std::vector<sd_bus*>& known)
{
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(asker, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, &reply, "") < 0)
        return {};
    char** names = nullptr;
    sd_bus_message_read_strv(reply, &names);
    sd_bus_message_unref(reply);
    std::string found;
    for (char** name = names; name && *name; ++name) {
        const bool ours = std::any_of(known.begin(), known.end(), [&](sd_bus* bus) {
            const char* unique = nullptr;
            return sd_bus_get_unique_name(bus, &unique) >= 0 && std::string(unique) == *name;
        });
        if ((*name)[0] == ':' && !ours)
            found = *name;
        free(*name);
    }
    free(names);
    return found;
}

// PrepareForSleep sent to it alone (which its match rules cannot keep out) counts only from logind: a forged
// sleep would stop the board, a forged wake-up would run it while the machine sleeps.
TEST_F(LogindSleepTest, ASignalSentToItAloneCountsOnlyFromLogind)
{
    PrivateBus bus(dir.path(), "bus");
    const SystemBusAddress system(bus.address());
    FakeLogind logind(bus.address());
    std::vector<bool> heard;
    LogindSleep sleep("feeding the board", [&](bool sleeping) { heard.push_back(sleeping); });
    ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return sleep.holdsInhibitor(); }));
    const Bus impostor = connectTo(bus.address());
    const std::string target = otherConnection(impostor.get(), {logind.bus(), impostor.get()});
    ASSERT_FALSE(target.empty());
    const auto forge = [&](bool sleeping) {
        sd_bus_message* signal = nullptr;
        ASSERT_GE(
            sd_bus_message_new_signal(impostor.get(), &signal, Login1Path, Login1Manager, "PrepareForSleep"),
            0);
        ASSERT_GE(sd_bus_message_append(signal, "b", int(sleeping)), 0);
        ASSERT_GE(sd_bus_message_set_destination(signal, target.c_str()), 0);
        ASSERT_GE(sd_bus_send(impostor.get(), signal, nullptr), 0);
        sd_bus_message_unref(signal);
        // Delivered before anything logind sends after this.
        ASSERT_GE(sd_bus_call_method(impostor.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetId", nullptr, nullptr, ""),
                  0);
    };

    forge(true);
    ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return sleep.impostorSignals() == 1; }));
    EXPECT_TRUE(heard.empty());
    logind.announce(true);
    ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return !heard.empty(); }));
    forge(false);
    ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return sleep.impostorSignals() == 2; }));
    EXPECT_EQ(heard, std::vector<bool>{true});
    logind.announce(false);
    ASSERT_TRUE(runUntil(sleep, {logind.bus()}, [&] { return heard.size() == 2; }));
    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

// Without logind, without a bus, or with one that does not answer: the loop goes on at once.
TEST_F(LogindSleepTest, WithoutLogindOrAnAnsweringBusNothingWaits)
{
    PrivateBus running(dir.path(), "running");
    PrivateBus stopped(dir.path(), "stopped");
    stopped.stop();

    struct Case
    {
        const char* name;
        std::string address;
        bool connects;
    };
    const Case cases[] = {
        {"no socket", "unix:path=" + dir.path() + "/none", false},
        {"a stopped bus", stopped.address(), true},
        {"a bus without logind", running.address(), true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const SystemBusAddress system(test.address);
        bool called = false;
        const auto begun = Clock::now();
        {
            LogindSleep sleep("nobody", [&](bool) { called = true; });
            EXPECT_EQ(sleep.fd() >= 0, test.connects);
            if (!test.connects) {
                EXPECT_EQ(sleep.events(), 0);
                EXPECT_FALSE(sleep.deadline());
                EXPECT_NE(sleep.problem(), "");
            }
            for (int i = 0; i < 10; ++i)
                sleep.process();
            sleep.release();
            sleep.awake();
            sleep.process();
            if (test.address == running.address()) {
                // logind's absence comes back as the answer to Inhibit.
                EXPECT_TRUE(runUntil(sleep, {}, [&] { return !sleep.problem().empty(); }));
                EXPECT_NE(sleep.problem().find("no inhibitor"), std::string::npos) << sleep.problem();
            }
            EXPECT_FALSE(sleep.holdsInhibitor());
        }
        EXPECT_LT(Clock::now() - begun, 1s);
        EXPECT_FALSE(called);
    }
}

TEST_F(LogindSleepTest, ABusThatGoesAwayIsLetGo)
{
    std::optional<PrivateBus> bus(std::in_place, dir.path(), "bus");
    const SystemBusAddress system(bus->address());
    std::optional<FakeLogind> logind(std::in_place, bus->address());
    LogindSleep sleep("until the bus goes", {});
    ASSERT_TRUE(runUntil(sleep, {logind->bus()}, [&] { return sleep.holdsInhibitor(); }));
    logind.reset();
    bus->kill();
    // Had sd-bus been told to end the process with the bus, the test would end here.
    ASSERT_TRUE(runUntil(sleep, {}, [&] { return sleep.fd() < 0; }));
    EXPECT_NE(sleep.problem(), "");
    EXPECT_EQ(sleep.events(), 0);
    EXPECT_FALSE(sleep.deadline());
    sleep.awake();
    sleep.process();
}

} // namespace
