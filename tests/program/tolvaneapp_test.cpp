/*
 * Runs the built program as separate processes and checks that one of them at a time holds the
 * session lock and stays up. The holder is found by matching the lock file's inode with the
 * entries of /proc/locks, and its pid is compared with that of the process expected to have it.
 * Start-up takes time, so the checks poll up to a limit instead of looking once.
 */
#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// The pid holding the session lock, read from /proc/locks so that looking never takes the lock.
std::optional<int> lockHolder(const std::string& runtimeDir)
{
    struct stat st;
    // No lock file yet means no holder, which is normal while the first process is starting.
    if (stat((runtimeDir + "/STARTMutex.lock").c_str(), &st) != 0)
        return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, device;
        int pid;
        fields >> id >> kind >> mode >> access >> pid >> device;
        // The field reads major:minor:inode, so "08:01:5678" gives "5678". A process waiting for a
        // lock has "->" after the id, which lands in kind and keeps it from matching.
        const auto inode = device.substr(device.rfind(':') + 1);
        if (kind == "FLOCK" && access == "WRITE" && inode == std::to_string(st.st_ino))
            return pid;
    }
    return std::nullopt;
}

class SingleInstance : public ::testing::Test
{
protected:
    // Without a board the program stays in its first message box, holding the lock.
    ChildProcess start() { return ChildProcess(TOLVANE_PROGRAM, {}, {"QT_QPA_PLATFORM=offscreen"}, true); }
    bool holds(const ChildProcess& process, std::chrono::milliseconds limit)
    {
        return testsupport::waitUntil([&] { return lockHolder(runtime.path()) == process.pid(); }, limit);
    }

    testsupport::TempRuntimeDir runtime;
};

TEST_F(SingleInstance, SecondStartEndsAtOnceAndAKilledFirstFreesTheLock)
{
    ChildProcess first = start();
    ASSERT_TRUE(holds(first, 20s));

    ChildProcess second = start();
    EXPECT_EQ(second.waitForExit(20s), 0);
    EXPECT_TRUE(first.running());

    first.kill();
    // Looked up once with no waiting, so the lock must be free by the time kill returns.
    EXPECT_EQ(lockHolder(runtime.path()), std::nullopt);
    ChildProcess third = start();
    EXPECT_TRUE(holds(third, 20s));
}

TEST_F(SingleInstance, ManyStartsAtOnceLeaveExactlyOneRunning)
{
    std::vector<ChildProcess> starts;
    for (int i = 0; i < 6; ++i)
        starts.push_back(start());
    // At most one is also true if all have ended, which is why the survivors are counted
    // afterwards.
    const bool settled = testsupport::waitUntil(
        [&] { return std::count_if(starts.begin(), starts.end(), [](auto& p) { return p.running(); }) <= 1; },
        30s);
    ASSERT_TRUE(settled);
    int running = 0;
    for (auto& process : starts) {
        if (process.running()) {
            ++running;
            EXPECT_TRUE(holds(process, 20s));
        } else {
            // The process has already ended, so no waiting is needed to read its exit code.
            EXPECT_EQ(process.waitForExit(0ms), 0);
        }
    }
    EXPECT_EQ(running, 1);
}

} // namespace
