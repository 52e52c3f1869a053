// SPDX-License-Identifier: MIT

#pragma once

#include "board/simulatedboard.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace board {

// The control socket's language (docs/board.md): one command per line, answered by data lines and then
// one line beginning "ok" or "error". No I/O of its own; it acts on the board it is given.

struct ControlReply
{
    std::string text;  // the data lines, then the "ok ..." or "error ..." line, each ending in a newline
    bool quit = false; // the board is to end once the reply has gone out
};

// One command: what the server runs, `tolvane-board --help` lists and docs/board.md answers for.
struct ControlCommand
{
    std::string_view name;      // one word, or a group's word and one more ("fault hang-read")
    std::string_view arguments; // as the usage shows them ("HEX16", "N", "[N]"); empty: it takes none
    std::string_view help;      // one line for the usage
    // Runs with the words after the name; refuses bad ones before it changes anything.
    ControlReply (*run)(SimulatedBoard& board, std::span<const std::string_view> arguments);
};

// Every command, in the order the usage lists them.
std::span<const ControlCommand> controlCommands();

// "name arguments", as the usage and the documentation write a command.
std::string controlSynopsis(const ControlCommand& command);

struct ParsedLine
{
    const ControlCommand* command = nullptr; // null when the line names none: error says why
    std::vector<std::string_view> arguments; // the words after the name, into the line
    std::string error;                       // the "error ..." reply line, without its newline
};

// Splits a line at blanks and tabs and finds its command. An unknown or empty command, and arguments to
// a command that takes none, are refused here; the command itself checks the arguments it takes.
ParsedLine parseControlLine(std::string_view line);

// The reply to one command line, after running it on board.
ControlReply controlReply(SimulatedBoard& board, std::string_view line);

// RUN, STOP, none, or the word in hex.
std::string commandWordName(std::optional<std::uint32_t> word);

} // namespace board
