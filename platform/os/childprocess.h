// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct ChildResult
{
    enum class End
    {
        Exited,    // value: the exit status
        Signalled, // value: the signal that ended it
        TimedOut,  // killed at the deadline, with its process group
        Failed,    // value: the errno of starting it, or of waiting for it (a SIGCHLD ignored reaps it away)
    };
    End end = End::Failed;
    int value = 0;
};

// Runs program (a path: no search, no shell) with argv[0] = program and the arguments after it, and our
// environment; in a process group of its own, standard input from /dev/null, standard output and error ours,
// no other descriptor, no signal blocked and every one at its default action. Waits for it without SIGCHLD
// until the deadline, then kills its whole group; it is always reaped before this returns. A WorkerThread
// terminated meanwhile kills and reaps it before unwinding. Safe in a multi-threaded, memory-locked process:
// posix_spawn shares our memory until the exec instead of copying it.
ChildResult runChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                            std::chrono::steady_clock::time_point deadline);

// Kills every child of runChildProcess still running, with its group, for a process that ends while a child
// hangs; each is reaped by the call that started it, or by the process's end.
void killChildProcesses();

} // namespace platform
