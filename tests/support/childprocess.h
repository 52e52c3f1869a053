// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A program started by a test, killed (SIGKILL) and reaped when the object goes if still running.
class ChildProcess
{
public:
    // Starts program with the arguments and the test's environment plus the given NAME=VALUE entries;
    // standard output and error go to the test's unless quiet.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment = {}, bool quiet = false);
    // Files that take the program's standard output and error, made afresh.
    struct OutputFiles
    {
        std::string out;
        std::string err;
    };
    // The same with standard output and error going to files.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const OutputFiles& output);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return m_pid; }
    bool running();
    // The exit status once the process has ended within the limit; -signal when killed by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    void signal(int signalNumber);
    void kill();

private:
    // Null out or err: the test's own.
    void spawn(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const char* out, const char* err);

    int m_pid = -1;
    std::optional<int> m_status;
};

// Runs a command line through the shell: its standard output and exit status (-1 when it did not exit).
std::pair<std::string, int> runCommand(const std::string& commandLine);

// A file's whole contents; empty when it cannot be read.
std::string readText(const std::string& path);

// Polls condition until it holds or the limit passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

} // namespace testsupport
