// SPDX-License-Identifier: MIT

#include "platform/os/childprocess.h"

#include "platform/os/uniquefd.h"
#include "platform/os/workerthread.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

class SpawnActions
{
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes
{
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

int spawn(const std::string& program, const std::vector<std::string>& arguments, pid_t& pid)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Closing everything above 2 in the child, rather than trusting O_CLOEXEC, also holds for descriptors
    // that another thread opens without it while this one spawns.
    SpawnActions actions;
    if (int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0); rc != 0)
        return rc;
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
        return rc;

    // The caller blocks the signals it takes from a signalfd, and may ignore some: a program expects
    // neither, and both are inherited over exec.
    SpawnAttributes attributes;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                                POSIX_SPAWN_SETSIGDEF);
        rc != 0)
        return rc;
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    return posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
}

// The children not reaped yet, for killChildProcesses(). A pid is reaped only after it leaves the list, or
// under its lock, so a kill through the list never reaches a process that took a reaped pid.
struct Running
{
    std::mutex lock;
    std::vector<pid_t> pids;
};

// Never destroyed: a thread that outlives main may still reap its child.
Running& running()
{
    static auto* const children = new Running;
    return *children;
}

void forget(pid_t pid)
{
    auto& pids = running().pids;
    pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

ChildResult decode(int status)
{
    if (WIFEXITED(status))
        return {ChildResult::End::Exited, WEXITSTATUS(status)};
    return {ChildResult::End::Signalled, WTERMSIG(status)};
}

// While the child is unreaped its pid names its group still, so the kill cannot reach a stranger.
void killAndReap(pid_t pid)
{
    {
        const std::lock_guard held(running().lock);
        kill(-pid, SIGKILL);
        forget(pid);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

ChildResult waitForChild(pid_t pid, Clock::time_point deadline)
{
    // Without pidfds (before Linux 5.3, or filtered away) it polls the child's state now and then.
    const UniqueFd exited(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    constexpr auto PollingInterval = std::chrono::milliseconds(10);
    for (;;) {
        int status;
        std::unique_lock held(running().lock);
        const pid_t done = waitpid(pid, &status, WNOHANG);
        const int error = errno;
        if (done == pid || (done < 0 && error != EINTR))
            forget(pid);
        held.unlock();
        if (done == pid)
            return decode(status);
        if (done < 0 && error != EINTR)
            return {ChildResult::End::Failed, error};
        const auto now = Clock::now();
        if (now >= deadline) {
            killAndReap(pid);
            return {ChildResult::End::TimedOut, 0};
        }
        if (exited)
            waitReady(exited.get(), POLLIN, deadline);
        else
            waitReady(-1, 0, std::min(deadline, now + PollingInterval));
    }
}

} // namespace

ChildResult runChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                            Clock::time_point deadline)
{
    pid_t pid;
    if (const int rc = spawn(program, arguments, pid); rc != 0)
        return {ChildResult::End::Failed, rc};
    {
        const std::lock_guard held(running().lock);
        running().pids.push_back(pid);
    }
    try {
        return waitForChild(pid, deadline);
    } catch (...) {
        killAndReap(pid);
        throw;
    }
}

void killChildProcesses()
{
    const std::lock_guard held(running().lock);
    for (const pid_t pid : running().pids)
        kill(-pid, SIGKILL);
}

} // namespace platform
