// SPDX-License-Identifier: MIT

#include "source/usbif.h"

#include "driver/publishedinterface.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Enumeration = platform::DeviceRegistry::Enumeration;

// A registry that answers from a script: an outcome and a path per index, and a log of the calls.
class ScriptedRegistry : public platform::DeviceRegistry
{
public:
    // Drives CUsbIF through its device search and its pipe opening, first against a scripted
    // registry and then against an interface published in a temporary runtime directory. The
    // scripted registry hands out one set, answers each index from a map and logs the calls, so a
    // test fills the script, calls FindDevice and then compares the logs. OpenPipe works from the
    // path that a successful FindDevice stored, so the pipe tests search first and stop if that
    // fails.
    struct Entry
    {
        Enumeration outcome;
        std::optional<std::string> path;
    };
    std::map<std::uint32_t, Entry> script;
    // Answer for an index the script lacks: NoMoreItems ends the list after the scripted entries,
    // while Failed with an empty script makes a registry that never ends.
    Enumeration beyondScript = Enumeration::NoMoreItems;
    bool setAvailable = true;

    // Kept in call order, so back() is the last index the search tried.
    std::vector<std::uint32_t> enumerated;
    std::vector<std::uint32_t> pathsAsked;
    int opened = 0;
    int closed = 0;
    std::optional<protocol::Guid> askedClass;

    InterfaceSet* openSet(const protocol::Guid& interfaceClass) override
    {
        // Logged before the availability check, so a refused request still shows which class was
        // asked for.
        askedClass = interfaceClass;
        if (!setAvailable)
            return nullptr;
        // Counts only sets that were handed out; a refused open has no set to close.
        ++opened;
        return &m_set;
    }
    Enumeration enumerate(InterfaceSet* set, std::uint32_t index) override
    {
        EXPECT_EQ(set, &m_set);
        enumerated.push_back(index);
        // Uses find() because operator[] would add an entry for each unknown index and so change
        // the script.
        auto it = script.find(index);
        return it == script.end() ? beyondScript : it->second.outcome;
    }
    std::optional<std::string> devicePath(InterfaceSet*, std::uint32_t index) override
    {
        pathsAsked.push_back(index);
        auto it = script.find(index);
        return it == script.end() ? std::nullopt : it->second.path;
    }
    void closeSet(InterfaceSet* set) override
    {
        EXPECT_EQ(set, &m_set);
        ++closed;
    }

private:
    // Its address serves as the identity that enumerate() and closeSet() compare against.
    InterfaceSet m_set;
};

// Looks at the whole buffer, because comparing strings would stop at the first zero byte and miss
// leftovers behind it.
bool pathIsZero(const CUsbIF& usb)
{
    const char* path = usb.devicePath();
    return std::all_of(path, path + CUsbIF::DevicePathSize, [](char c) { return c == 0; });
}

TEST(FindDevice, ScriptedRegistries)
{
    // DevicePathSize characters leave no room for the terminating zero. The last case also uses
    // substr(1), which is one character shorter and fits exactly.
    const std::string tooLong(CUsbIF::DevicePathSize, 'x');
    // In the second case index 3 carries a path although its outcome is Failed, so a search that
    // ignored the outcome would return "/dev/three" instead of "/dev/four".
    const struct
    {
        const char* name;
        std::map<std::uint32_t, ScriptedRegistry::Entry> script;
        Enumeration beyond;
        int result;
        std::string path;
        // How many enumerate() calls the search may make. Finding the first of two boards must
        // stop after 1, and a registry that only fails must be given up after MaxInterfaces.
        std::size_t enumerations;
    } cases[] = {
        {"no board", {}, Enumeration::NoMoreItems, 0, "", 1},
        {"index 3 fails, 4 succeeds",
         {{0, {Enumeration::Failed, {}}},
          {1, {Enumeration::Failed, {}}},
          {2, {Enumeration::Failed, {}}},
          {3, {Enumeration::Failed, {"/dev/three"}}},
          {4, {Enumeration::Found, {"/dev/four"}}}},
         Enumeration::NoMoreItems,
         1,
         "/dev/four",
         5},
        {"two boards: the first wins",
         {{0, {Enumeration::Found, {"/dev/first"}}}, {1, {Enumeration::Found, {"/dev/second"}}}},
         Enumeration::NoMoreItems,
         1,
         "/dev/first",
         1},
        {"never ends, never succeeds", {}, Enumeration::Failed, 0, "", CUsbIF::MaxInterfaces},
        {"a path that cannot be had is skipped",
         {{0, {Enumeration::Found, std::nullopt}}, {1, {Enumeration::Found, {"/dev/one"}}}},
         Enumeration::NoMoreItems,
         1,
         "/dev/one",
         2},
        {"a path too long for the buffer is skipped, not cut",
         {{0, {Enumeration::Found, {tooLong}}}, {1, {Enumeration::Found, {tooLong.substr(1)}}}},
         Enumeration::NoMoreItems,
         1,
         tooLong.substr(1),
         2},
    };
    // Registry and CUsbIF are new for each case, so no path from an earlier search can satisfy a
    // later check.
    for (const auto& c : cases) {
        ScriptedRegistry registry;
        registry.script = c.script;
        registry.beyondScript = c.beyond;
        CUsbIF usb(registry);
        usb.SetGuid(protocol::BoardInterfaceClass);
        EXPECT_EQ(usb.FindDevice(), c.result) << c.name;
        EXPECT_EQ(usb.devicePath(), c.path) << c.name;
        if (!c.result) {
            EXPECT_TRUE(pathIsZero(usb)) << c.name;
        }
        EXPECT_EQ(registry.enumerated.size(), c.enumerations) << c.name;
        // Indices start at 0, so 5 calls must end at index 4.
        EXPECT_EQ(registry.enumerated.back(), c.enumerations - 1) << c.name;
        EXPECT_EQ(registry.closed, 1) << c.name; // released on every path
        EXPECT_EQ(registry.askedClass, protocol::BoardInterfaceClass) << c.name;
    }
}

TEST(FindDevice, NoSetAtAllAndAFailedSearchKeepsTheOldPath)
{
    ScriptedRegistry registry;
    registry.setAvailable = false;
    CUsbIF usb(registry);
    EXPECT_EQ(usb.FindDevice(), 0);
    EXPECT_TRUE(pathIsZero(usb));
    // No set was handed out, so none may be released.
    EXPECT_EQ(registry.closed, 0);

    registry.setAvailable = true;
    registry.script = {{0, {Enumeration::Found, {"/dev/board"}}}};
    EXPECT_EQ(usb.FindDevice(), 1);
    // With the script empty, index 0 falls to beyondScript, so this search gets a set but finds no
    // device.
    registry.script.clear();
    EXPECT_EQ(usb.FindDevice(), 0);
    EXPECT_STREQ(usb.devicePath(), "/dev/board");
}

TEST(OpenPipe, FailuresAreInvalidHandleAndLeaveThePath)
{
    testsupport::TempRuntimeDir runtime;
    ScriptedRegistry registry;
    // Nothing creates "board" in the temporary directory, so the search succeeds while every open
    // below it must fail.
    registry.script = {{0, {Enumeration::Found, {runtime.path() + "/board"}}}};
    CUsbIF usb(registry);
    ASSERT_EQ(usb.FindDevice(), 1);
    // Held as a string of its own, so the later checks compare against the text as it was before
    // any OpenPipe call.
    const std::string path = usb.devicePath();
    // The cast gives the null entry the type const char*; a bare nullptr has another type and the
    // list's element type could not be deduced.
    for (const char* name :
         {protocol::ReadPipeName, protocol::WritePipeName, static_cast<const char*>(nullptr)}) {
        platform::Handle handle = usb.OpenPipe(name);
        EXPECT_EQ(handle, platform::InvalidHandle) << (name ? name : "(null)");
        // Shows that InvalidHandle is not null, so a caller has to compare with InvalidHandle and
        // not test for null.
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(usb.devicePath(), path);
    }
}

TEST(OpenPipe, OpensEachPipeUnderTheFoundDevice)
{
    // Declared first and therefore destroyed last, after the published interface.
    testsupport::TempRuntimeDir runtime;
    std::string error;
    auto published = driver::PublishedInterface::publish(protocol::BoardInterfaceClass, "board", &error);
    ASSERT_TRUE(published) << error;
    // Built without a scripted registry, so the search has to find what was published above.
    CUsbIF usb;
    usb.SetGuid(protocol::BoardInterfaceClass);
    ASSERT_EQ(usb.FindDevice(), 1);
    EXPECT_EQ(usb.devicePath(), published->devicePath());

    // Each name reaches its own listener and no other.
    for (int pipe : {0, 1}) {
        platform::Handle handle = usb.OpenPipe(protocol::PipeNames[pipe]);
        ASSERT_TRUE(platform::isOpen(handle)) << pipe;
        int accepted = accept4(published->listener(pipe), nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(accepted, 0) << pipe;
        // The other listener, 1 - pipe, must have no connection waiting. This relies on the
        // listeners being non-blocking, since a blocking accept4 would hang here instead of
        // failing.
        EXPECT_LT(accept4(published->listener(1 - pipe), nullptr, nullptr, SOCK_CLOEXEC), 0) << pipe;
        close(accepted);
        EXPECT_TRUE(platform::closeHandle(handle));
    }
    // The device path itself is no pipe.
    EXPECT_EQ(usb.OpenPipe(nullptr), platform::InvalidHandle);
    EXPECT_EQ(usb.devicePath(), published->devicePath());
}

} // namespace
