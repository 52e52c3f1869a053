// SPDX-License-Identifier: MIT

#pragma once

#include "board/simulatedboard.h"
#include "platform/os/uniquefd.h"
#include "platform/os/wakeup.h"

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace board {

// The board's control socket for scripts: a stream socket taking one command per line of at most 1024
// characters and answering each with its reply (board/controlcommands.h, docs/board.md).
// A client's next line is taken once its last reply has gone out.
class ControlServer
{
public:
    // onQuit runs on the server's thread once the reply to `quit` has gone out.
    ControlServer(SimulatedBoard& board, std::function<void()> onQuit);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens at path, whose directory must be ours with no group or other access; a stale socket left
    // by a killed board is replaced, a live one is not.
    bool start(const std::string& path, std::string* error);

private:
    struct Client
    {
        int fd;
        std::string input;
        std::string output;
        bool quitAfterReply = false;
        bool skippingLine = false; // the rest of a line refused as too long, up to its newline
        std::chrono::steady_clock::time_point lastTaken{}; // when it last took some of its reply
    };

    void serve();
    void readFrom(Client& client);
    void answerLines(Client& client);
    void writeTo(Client& client);
    // Drops the client that has least lately taken any of a reply it still owes, if there is one.
    bool dropStalled();

    SimulatedBoard& m_board;
    std::function<void()> m_onQuit;
    platform::UniqueFd m_listener;
    platform::WakeUp m_wakeUp;
    platform::UniqueFd m_dir;
    std::string m_name;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::vector<Client> m_clients;
    std::thread m_thread;
};

// $XDG_RUNTIME_DIR/tolvane-board/<instance>.control (the directory made 0700 when missing); empty when
// there is no private runtime directory.
std::string defaultControlPath(const std::string& instance);

// Sends one command to the board listening at path and gets its whole reply. False, with a message in
// error, when no board answered within limit of silence (also when it takes no connection in that time).
bool sendControlCommand(const std::string& path, const std::string& line, std::string* reply,
                        std::string* error, std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace board
