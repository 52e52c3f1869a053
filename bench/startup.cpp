// SPDX-License-Identifier: MIT

// Start to first status read: the time from starting the program to its first read request reaching
// the board, which serves in this process. The program runs on whatever display the environment gives
// (cadence.py runs it under Xvfb). Prints every run's time, then median and max.
#include "board/simulatedboard.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Kept apart from the program's own settings: start-at-launch stays off, so the window only opens.
board::BoardOptions boardOptions(const std::string& directory)
{
    board::BoardOptions options;
    options.instance = "startup";
    options.eepromPath = directory + "/startup.eeprom";
    return options;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: startup_bench PATH-OF-TOLVANE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime) {
        std::fprintf(stderr, "startup_bench: set XDG_RUNTIME_DIR to a private directory\n");
        return 2;
    }
    std::vector<double> milliseconds;
    for (int run = 0; run < runs; ++run) {
        board::SimulatedBoard board(boardOptions(runtime));
        std::string error;
        if (!board.start(&error)) {
            std::fprintf(stderr, "startup_bench: %s\n", error.c_str());
            return 1;
        }
        char* arguments[] = {argv[1], nullptr};
        pid_t pid;
        const auto start = Clock::now();
        if (posix_spawn(&pid, argv[1], nullptr, nullptr, arguments, environ) != 0) {
            std::perror("startup_bench: posix_spawn");
            return 1;
        }
        const bool read =
            board.waitUntil([](const board::SimulatedBoard::Status& status) { return status.reads > 0; },
                            std::chrono::seconds(10));
        const auto elapsed = Clock::now() - start;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!read) {
            std::fprintf(stderr, "startup_bench: the program read nothing within 10 s\n");
            return 1;
        }
        milliseconds.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
        std::printf("run %2d: %.1f ms\n", run + 1, milliseconds.back());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("start to first status read: median %.1f ms, max %.1f ms over %d runs\n",
                milliseconds[milliseconds.size() / 2], milliseconds.back(), runs);
    return 0;
}
