// SPDX-License-Identifier: MIT

#include "platform/os/runtimedir.h"
#include "platform/os/sessionlock.h"
#include "platform/os/trust.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Outcome = platform::SessionLock::Outcome;

// A child process that takes the lock when released by `go`, reports its outcome and keeps the lock
// until it is killed.
struct Contender
{
    pid_t pid = -1;
    int outcome = -1; // read end: one byte, the Outcome

    static Contender start(const int go[2])
    {
        int report[2];
        if (pipe(report) != 0)
            return {};
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            char byte;
            (void)!read(go[0], &byte, 1);
            platform::SessionLock lock("STARTMutex");
            byte = static_cast<char>(lock.outcome());
            (void)!write(report[1], &byte, 1);
            pause();
            _exit(0);
        }
        close(report[1]);
        return {pid, report[0]};
    }
    Outcome result() const
    {
        char byte = -1;
        return read(outcome, &byte, 1) == 1 ? static_cast<Outcome>(byte) : Outcome::Unavailable;
    }
    void kill() const
    {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(outcome);
    }
};

TEST(SessionLock, ManyStartsAtOnceLeaveExactlyOneHolder)
{
    testsupport::TempRuntimeDir runtime;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<Contender> contenders;
    for (int i = 0; i < 8; ++i)
        contenders.push_back(Contender::start(go));
    close(go[1]); // releases every child at the same moment
    int acquired = 0;
    for (const auto& c : contenders) {
        Outcome outcome = c.result();
        EXPECT_NE(outcome, Outcome::Unavailable);
        acquired += outcome == Outcome::Acquired;
    }
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(platform::SessionLock("STARTMutex").outcome(), Outcome::HeldElsewhere);
    for (const auto& c : contenders)
        c.kill();
    close(go[0]);
    // SIGKILL of the holder has freed it.
    platform::SessionLock after("STARTMutex");
    EXPECT_EQ(after.outcome(), Outcome::Acquired);
}

TEST(SessionLock, ReleasedWhenTheHolderGoes)
{
    testsupport::TempRuntimeDir runtime;
    {
        platform::SessionLock first("STARTMutex");
        ASSERT_EQ(first.outcome(), Outcome::Acquired);
        EXPECT_EQ(platform::SessionLock("STARTMutex").outcome(), Outcome::HeldElsewhere);
        EXPECT_EQ(platform::SessionLock("OtherName").outcome(), Outcome::Acquired);
    }
    EXPECT_EQ(platform::SessionLock("STARTMutex").outcome(), Outcome::Acquired);
}

TEST(SessionLock, UnsafePlacesMeanNoLock)
{
    testsupport::TempRuntimeDir runtime;
    // A symlink planted under the lock's name is not followed.
    std::filesystem::create_symlink("/tmp/elsewhere", runtime.path() + "/STARTMutex.lock");
    EXPECT_EQ(platform::SessionLock("STARTMutex").outcome(), Outcome::Unavailable);
    // A runtime directory others can enter is not ours to trust.
    chmod(runtime.path().c_str(), 0711);
    EXPECT_EQ(platform::SessionLock("Other").outcome(), Outcome::Unavailable);
    unsetenv("XDG_RUNTIME_DIR"); // falls back to /tmp/runtime-<uid>, which counts only when private
    const std::string fallback = "/tmp/runtime-" + std::to_string(geteuid());
    // A name of this run's own, as the fallback may be the user's real runtime directory.
    const std::string name = "sessionlock_test-" + std::to_string(getpid());
    if (platform::isPrivateDirectory(fallback)) {
        {
            platform::SessionLock held(name);
            EXPECT_EQ(held.outcome(), Outcome::Acquired);
            EXPECT_TRUE(std::filesystem::is_regular_file(fallback + "/" + name + ".lock"));
            EXPECT_EQ(platform::SessionLock(name).outcome(), Outcome::HeldElsewhere);
        }
        std::filesystem::remove(fallback + "/" + name + ".lock");
    } else {
        EXPECT_EQ(platform::SessionLock(name).outcome(), Outcome::Unavailable);
    }
}

} // namespace
