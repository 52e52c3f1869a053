// SPDX-License-Identifier: MIT

#include "driver/publishedinterface.h"

#include "platform/os/registrylayout.h"
#include "protocol/guid.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Checks who owns a name in the registry when drivers publish, withdraw, die or race for it. An
// entry is a directory with a lock file and two pipe sockets, and a held lock, not a complete
// entry, marks its driver as alive. The tests publish through the fixture, plant leftovers with
// leaveStaleEntry, and then ask present or the file system what remains. An entry lasts as long as
// the object that publish returns, so the moment each pointer is reset or leaves scope is part of
// the test.
const protocol::Guid TestClass = {0x0BADCAFE, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

class PublishedInterfaceTest : public ::testing::Test
{
protected:
    std::string entry(const std::string& instance) const
    {
        return platform::interfaceClassDirectory(TestClass) + "/" + instance;
    }
    static bool present(const std::string& instance)
    {
        const platform::UniqueFd classFd = platform::openClassDirectory(TestClass, false);
        return classFd && platform::instancePresent(classFd.get(), instance);
    }
    // A failure is recorded here but the null pointer is still returned, so callers that go on to
    // use the result must assert it. A caller that drops the result withdraws the entry at the end
    // of that statement.
    static std::unique_ptr<driver::PublishedInterface> publish(const std::string& instance)
    {
        std::string error;
        auto published = driver::PublishedInterface::publish(TestClass, instance, &error);
        EXPECT_TRUE(published) << error;
        return published;
    }
    // What a killed driver leaves: the whole entry, with its lock free.
    void leaveStaleEntry(const std::string& instance) const
    {
        const std::string path = entry(instance);
        // mkdir makes only the last directory and fails on an existing one: the class directory
        // must be there already and the name must be free.
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        const int lock = open((path + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        close(lock);
        for (const char* pipe : {"PIPE00", "PIPE01"}) {
            const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", path.c_str(), pipe);
            // bind creates the socket file and close does not remove it, which leaves a pipe that
            // nobody serves.
            ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << address.sun_path;
            close(s);
        }
    }

    testsupport::TempRuntimeDir m_runtime;
};

TEST_F(PublishedInterfaceTest, WithdrawingLeavesAnotherDriversEntryAtTheSamePathAlone)
{
    auto first = publish("board");
    ASSERT_TRUE(first);
    fs::remove_all(first->devicePath()); // cleared away under the first driver
    auto second = publish("board");
    ASSERT_TRUE(second);
    ASSERT_TRUE(present("board"));

    // The first driver withdraws while its path names the second one's entry, so removal by path
    // alone would take the wrong one.
    first.reset();
    EXPECT_TRUE(present("board"));
    second.reset();
    EXPECT_FALSE(fs::exists(entry("board")));
}

TEST_F(PublishedInterfaceTest, ALiveDriversEntryIsNeverTakenForAStaleOne)
{
    // A driver whose entry has lost a pipe still holds its lock: its entry is not present, but it is not
    // stale either.
    auto live = publish("board");
    ASSERT_TRUE(live);
    fs::remove(live->devicePath() + "/PIPE01");
    ASSERT_FALSE(present("board"));
    std::string error;
    // The entry already counts as not present, so only the held lock can cause this refusal. The
    // remaining PIPE00 shows that the failed attempt cleared nothing away.
    EXPECT_FALSE(driver::PublishedInterface::publish(TestClass, "board", &error));
    EXPECT_NE(error.find("present already"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(live->devicePath() + "/PIPE00"));

    // A stale entry, and things at the name that are no entry, are replaced.
    live.reset();
    leaveStaleEntry("board");
    EXPECT_TRUE(publish("board"));
    // This name leads to a real directory, but through a link, so it must be replaced as a link.
    fs::create_directory_symlink(m_runtime.path(), entry("link"));
    EXPECT_TRUE(publish("link"));
}

TEST_F(PublishedInterfaceTest, OfDriversPublishingOneNameAtOnceExactlyOneSucceedsAndStaysPresent)
{
    constexpr int Drivers = 3;
    // Made beforehand so that the threads compete for the name alone and not also for its parent
    // directory.
    ASSERT_TRUE(platform::openClassDirectory(TestClass, true));
    for (int round = 0; round < 300; ++round) {
        if (round % 2)
            leaveStaleEntry("board"); // they also race to remove it
        std::atomic<int> ready = 0;
        // Holds the results until the round ends: a winner released early would let a second
        // driver succeed rightly. Leaving scope then frees the name for the next round's mkdir.
        std::unique_ptr<driver::PublishedInterface> published[Drivers];
        std::string errors[Drivers];
        auto publisher = [&](int which) {
            ready.fetch_add(1);
            // Holds each thread until all three have arrived, so that the publish calls overlap.
            // The test's own thread is the third; without its call below the other two would spin
            // forever.
            while (ready.load() < Drivers)
                std::this_thread::yield();
            published[which] = driver::PublishedInterface::publish(TestClass, "board", &errors[which]);
        };
        std::vector<std::thread> others;
        for (int which = 1; which < Drivers; ++which)
            others.emplace_back(publisher, which);
        publisher(0);
        for (std::thread& other : others)
            other.join();

        int winners = 0;
        std::string outcome;
        for (int which = 0; which < Drivers; ++which) {
            winners += published[which] != nullptr;
            outcome += (published[which] ? "published" : errors[which]) + "; ";
        }
        // No winner would mean that the rivals undid each other, and two that both believe they
        // own the name.
        ASSERT_EQ(winners, 1) << "round " << round << ": " << outcome;
        // Checked after the joins, when the losers have finished cleaning up and could have
        // removed the winner's entry.
        ASSERT_TRUE(present("board")) << "round " << round << ": the winner's entry is gone";
    }
}

} // namespace
