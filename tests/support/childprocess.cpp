// SPDX-License-Identifier: MIT

#include "tests/support/childprocess.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Starts helper programs for tests, and waits with a time limit for their exit or for some other
// condition. Both constructors go through spawn(), which stores the pid. waitForExit() reaps the
// child and keeps its status, and signal(), kill() and the destructor consult that status so that
// they leave a reaped pid alone.
extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, bool quiet)
{
    // A null path leaves the child with the output stream inherited from the test.
    spawn(program, arguments, environment, quiet ? "/dev/null" : nullptr, quiet ? "/dev/null" : nullptr);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const OutputFiles& output)
{
    spawn(program, arguments, environment, output.out.c_str(), output.err.c_str());
}

void ChildProcess::spawn(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const char* out, const char* err)
{
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    // The pointers refer into the strings of argvStore, so they are taken only after the last
    // insert, which could have moved them.
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    // posix_spawn finds the end of the argument and environment arrays by a null pointer.
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        envStore.emplace_back(*e);
    envStore.insert(envStore.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [fd, path] : {std::pair{1, out}, std::pair{2, err}}) {
        if (path)
            posix_spawn_file_actions_addopen(&actions, fd, path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid;
    // Returns an error number instead of setting errno, and takes the program as a path without
    // searching PATH.
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
    m_pid = pid;
}

// The source is left with pid -1, so only the new object signals and reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status)
{
}

ChildProcess::~ChildProcess()
{
    // A child still unreaped is killed and waited for, so it outlives neither the object nor the
    // test as a zombie.
    if (m_pid > 0 && !m_status)
        kill();
}

bool ChildProcess::running()
{
    // A zero limit still makes one waitpid call, and an exit noticed here is kept for later
    // callers.
    return !waitForExit(std::chrono::milliseconds(0));
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit)
{
    // After reaping, the system may give the pid to another process, so the stored status is
    // returned without asking again.
    if (m_status || m_pid <= 0)
        return m_status;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // An exit code stays as it is and a signal becomes negative: exit(3) gives 3, death by
            // SIGKILL gives -9.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::signal(int signalNumber)
{
    if (m_pid > 0 && !m_status)
        ::kill(m_pid, signalNumber);
}

void ChildProcess::kill()
{
    signal(SIGKILL);
    // SIGKILL cannot be caught, so the long limit is only an upper bound; the wait is there to
    // reap the child.
    waitForExit(std::chrono::hours(1));
}

std::pair<std::string, int> runCommand(const std::string& commandLine)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return {"", -1};
    std::string output;
    char buffer[256];
    // A line longer than 255 characters arrives in pieces, which the appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    const int status = pclose(pipe);
    // Death by a signal gives -1, the same value as a pipe that could not be opened.
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, just like an empty file.
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it is tried at least once even with a zero
    // limit.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace testsupport
