// SPDX-License-Identifier: MIT

#include "driver/publishedinterface.h"
#include "platform/os/deviceregistry.h"
#include "platform/os/registrylayout.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using platform::DeviceRegistry;

const protocol::Guid TestClass = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// The paths of the present interfaces, in index order.
std::vector<std::string> presentPaths()
{
    // Walks the set as a client does. A null set gives an empty list too, so a test that cares
    // about the difference has to call openSet() itself.
    DeviceRegistry& registry = platform::systemDeviceRegistry();
    std::vector<std::string> paths;
    DeviceRegistry::InterfaceSet* set = registry.openSet(TestClass);
    if (!set)
        return paths;
    for (std::uint32_t i = 0;; ++i) {
        auto outcome = registry.enumerate(set, i);
        if (outcome == DeviceRegistry::Enumeration::NoMoreItems)
            break;
        // An outcome that is neither Found nor NoMoreItems is passed over and the next index
        // tried, so one refused entry does not end the list.
        if (outcome == DeviceRegistry::Enumeration::Found)
            paths.push_back(registry.devicePath(set, i).value_or(""));
    }
    registry.closeSet(set);
    return paths;
}

// The interface is present for as long as the returned object lives, so callers keep it in a
// variable even when they don't use it again.
std::unique_ptr<driver::PublishedInterface> publish(const std::string& instance)
{
    std::string error;
    auto published = driver::PublishedInterface::publish(TestClass, instance, &error);
    EXPECT_TRUE(published) << error;
    return published;
}

// GoogleTest builds a new fixture for each test, so every test starts with a runtime directory of
// its own and no entries from another.
class DeviceRegistryTest : public ::testing::Test
{
protected:
    testsupport::TempRuntimeDir runtime;
    std::string classDir() const { return platform::interfaceClassDirectory(TestClass); }
};

TEST_F(DeviceRegistryTest, PublishedInterfacesInByteOrderWithoutHiddenNames)
{
    EXPECT_TRUE(presentPaths().empty()); // no class directory yet: an empty set
    // Published in an order that differs from the expected one, so that creation order cannot pass
    // for sorting.
    auto b = publish("b");
    auto a = publish("a");
    auto upper = publish("Z"); // 'Z' sorts before 'a' bytewise
    fs::create_directory(classDir() + "/.hidden");
    EXPECT_EQ(presentPaths(),
              (std::vector<std::string>{classDir() + "/Z", classDir() + "/a", classDir() + "/b"}));
    EXPECT_EQ(a->devicePath(), classDir() + "/a");

    a.reset(); // a clean withdrawal removes the entry
    EXPECT_FALSE(fs::exists(classDir() + "/a"));
    EXPECT_EQ(presentPaths(), (std::vector<std::string>{classDir() + "/Z", classDir() + "/b"}));
}

TEST_F(DeviceRegistryTest, PublishingTwiceUnderOneNameIsRefused)
{
    // Has to stay alive during the second attempt, because a withdrawn name could be published
    // again.
    auto first = publish("board");
    std::string error;
    EXPECT_FALSE(driver::PublishedInterface::publish(TestClass, "board", &error));
    EXPECT_NE(error.find("present already"), std::string::npos) << error;
    for (const char* bad : {"", ".x", "a/b"})
        EXPECT_FALSE(driver::PublishedInterface::publish(TestClass, bad, &error)) << bad;
}

TEST_F(DeviceRegistryTest, RefusesEntriesThatAreNotPresent)
{
    // Its name sorts after those of the bad entries below, so the enumeration has to get past each
    // of them to reach it.
    auto good = publish("m-good");
    const std::string goodPath = good->devicePath();

    // A symlink to a present instance is not an instance.
    fs::create_directory_symlink(goodPath, classDir() + "/a-symlink");
    // Group access on the instance directory.
    auto groupWritable = publish("b-group");
    // Mode 0770 is the one thing wrong with this entry.
    chmod(groupWritable->devicePath().c_str(), 0770);
    // Everything in place but a held lock.
    fs::create_directory(classDir() + "/d-freelock");
    chmod((classDir() + "/d-freelock").c_str(), 0700);
    // Creates the lock file and closes it without locking it, as if no driver were running.
    int freeLock = open((classDir() + "/d-freelock/lock").c_str(), O_CREAT | O_RDWR, 0600);
    close(freeLock);
    for (const char* pipe : {"PIPE00", "PIPE01"}) {
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/d-freelock/%s", classDir().c_str(),
                      pipe);
        // Binding creates the socket's file, which stays after close(), so both pipes are there
        // and the free lock is the sole defect.
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << address.sun_path;
        close(s);
    }
    // A missing pipe.
    auto missingPipe = publish("e-nopipe");
    fs::remove(missingPipe->devicePath() + "/PIPE01");

    std::vector<std::string> expected = {goodPath};
    std::unique_ptr<driver::PublishedInterface> foreign;
    if (geteuid() == 0) {
        // Only root can give an entry away to another user.
        foreign = publish("f-foreign");
        ASSERT_EQ(chown(foreign->devicePath().c_str(), 65534, 65534), 0);
        EXPECT_EQ(presentPaths(), expected);
        // Once it is given back the entry counts as present again, which shows that its owner was
        // the reason for the refusal.
        ASSERT_EQ(chown(foreign->devicePath().c_str(), 0, 0), 0);
        expected.insert(expected.begin(), foreign->devicePath()); // "f-" sorts before "m-"
    }
    EXPECT_EQ(presentPaths(), expected);
}

TEST_F(DeviceRegistryTest, AFifoInPlaceOfTheLockIsSkippedWithoutWaitingForAWriter)
{
    auto good = publish("m-good");
    auto fifoEntry = publish("a-fifo");
    const std::string lock = fifoEntry->devicePath() + "/lock";
    // The published object lives on, but the name "lock" now leads to a FIFO.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);

    // Opening a FIFO for reading normally blocks until a writer comes. The enumeration runs on
    // another thread so that this one can notice that and step in.
    auto enumeration = std::async(std::launch::async, presentPaths);
    if (enumeration.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Let the blocked open go before failing, or the test would hang.
        close(open(lock.c_str(), O_WRONLY | O_NONBLOCK));
        FAIL() << "the enumeration waits on the FIFO";
    }
    EXPECT_EQ(enumeration.get(), std::vector<std::string>{good->devicePath()});
}

TEST_F(DeviceRegistryTest, KilledDriverLeavesNoPresentInterfaceAndIsReplaced)
{
    // Through this pipe the child reports whether it has published: 1 for success, 0 for failure.
    // The parent's read blocks until then, so it does not enumerate too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto published = driver::PublishedInterface::publish(TestClass, "board", nullptr);
        char byte = published ? 1 : 0;
        (void)!write(ready[1], &byte, 1);
        // Keeps the child and its published interface alive until the parent kills it.
        pause();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    EXPECT_EQ(presentPaths().size(), 1u);

    // SIGKILL runs no destructors, so the entry is not withdrawn. waitpid() returns after the
    // child has ended and the kernel has closed its descriptors, and with them its lock; checking
    // sooner could still find the lock held.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(fs::exists(classDir() + "/board")); // the entry stays behind...
    EXPECT_TRUE(presentPaths().empty());            // ...but its lock is free
    // The leftover directory must not count as "present already", or a crashed driver could not
    // start again.
    auto again = publish("board");
    EXPECT_EQ(presentPaths(), std::vector<std::string>{again->devicePath()});
    close(ready[0]);
    close(ready[1]);
}

TEST(DeviceRegistry, NoSafeRuntimeDirectoryMeansNoSet)
{
    testsupport::TempRuntimeDir runtime;
    // Mode 0755 lets other users list and enter the directory. Both sides must refuse it: the
    // registry with a null set, the driver with an error that names the variable.
    chmod(runtime.path().c_str(), 0755);
    EXPECT_EQ(platform::systemDeviceRegistry().openSet(TestClass), nullptr);
    std::string error;
    EXPECT_FALSE(driver::PublishedInterface::publish(TestClass, "board", &error));
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
}

} // namespace
