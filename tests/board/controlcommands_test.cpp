// SPDX-License-Identifier: MIT

#include "board/controlcommands.h"
#include "board/simulatedboard.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "tests/support/boardcommands.h"
#include "tests/support/boardfixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::command;
using testsupport::Pipe;
using testsupport::run;
using Board = testsupport::BoardTest;

// For tests that need only the text; the quit flag is dropped.
std::string reply(board::SimulatedBoard& simulated, const std::string& line)
{
    return board::controlReply(simulated, line).text;
}

// Parsing needs no board. Runs of blanks and tabs count as one gap, and a two-word name comes out
// joined by one space. Names must match whole and in case: "statu" and "Status" are both unknown.
TEST(ControlLanguage, ALineIsSplitIntoItsCommandAndArguments)
{
    const struct
    {
        const char* line;
        const char* command; // empty: refused with error
        std::vector<std::string> arguments;
        // Compared as a beginning only, so a case may stop before the full list of commands.
        const char* error;
    } cases[] = {
        {"status", "status", {}, ""},
        {"  fault \t  hang-write  ", "fault hang-write", {}, ""},
        {"inputs\t0x00ff", "inputs", {"0x00ff"}, ""},
        // The command checks the arguments it takes, so these are found here and refused when run.
        {"fault short-read 1 2", "fault short-read", {"1", "2"}, ""},
        {"commands", "commands", {}, ""},
        {"commands 5", "commands", {"5"}, ""},
        {"", "", {}, "error empty command; commands: status, inputs HEX16, fault short-read N, "},
        {" \t ", "", {}, "error empty command; "},
        {"reboot now", "", {}, "error unknown command 'reboot'; commands: status, inputs HEX16, "},
        {"Status", "", {}, "error unknown command 'Status'"},
        {"statu", "", {}, "error unknown command 'statu'"},
        {"fault",
         "",
         {},
         "error fault needs one of: short-read N, short-write N, hang-read, hang-write, none"},
        {"fault melt", "", {}, "error fault needs one of: short-read N, "},
        {"fault short-read-1", "", {}, "error fault needs one of: "},
        {"status now", "", {}, "error status takes no argument"},
        {"fault hang-read 3", "", {}, "error fault hang-read takes no argument"},
        {"quit please", "", {}, "error quit takes no argument"},
    };
    for (const auto& c : cases) {
        const board::ParsedLine parsed = board::parseControlLine(c.line);
        if (*c.command) {
            // ASSERT rather than EXPECT, since the next lines go through the pointer.
            ASSERT_NE(parsed.command, nullptr) << c.line << ": " << parsed.error;
            EXPECT_EQ(parsed.command->name, c.command) << c.line;
            EXPECT_EQ(std::vector<std::string>(parsed.arguments.begin(), parsed.arguments.end()), c.arguments)
                << c.line;
        } else {
            EXPECT_EQ(parsed.command, nullptr) << c.line;
            EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << c.line << ": " << parsed.error;
            // The parser leaves the line end out. The finished reply has exactly one, so an error
            // that brought its own would make two lines.
            EXPECT_EQ(parsed.error.find('\n'), std::string::npos) << parsed.error;
        }
    }
}

TEST_F(Board, ControlCommandsChangeTheBoardAndAnswerOnOneLine)
{
    auto simulated = startBoard(options());
    // Read while the board is plugged in, because the later "plug" must bring back this same path.
    const std::string device = simulated->devicePath();
    // The order of the rows matters: one board runs them all, and each reply shows the state left
    // by those before. So the second status has the inputs of "inputs 0XA" and all four faults,
    // and the third keeps the inputs after the faults are cleared. Unplugging twice is accepted.
    const struct
    {
        const char* line;
        std::string reply;
        bool quit;
    } cases[] = {
        {"status",
         "ok armed=0 left_ms=0 resets=0 inputs=0x0000 outputs=0x00 commands=0 last=none timeout=10000 "
         "powerup=120000 options=00,00,00 serial=1.0.3.17 reads=0 unanswered=0 plugged=1 faults=none\n",
         false},
        {"inputs 8001", "ok inputs=0x8001\n", false},
        {"inputs 0x00ff", "ok inputs=0x00FF\n", false},
        {"inputs 0XA", "ok inputs=0x000A\n", false},
        {"fault short-read 0", "ok faults=short-read:0\n", false},
        {"fault short-write 63", "ok faults=short-read:0,short-write:63\n", false},
        {"fault hang-read", "ok faults=short-read:0,short-write:63,hang-read\n", false},
        {"  fault   hang-write  ", "ok faults=short-read:0,short-write:63,hang-read,hang-write\n", false},
        {"status",
         "ok armed=0 left_ms=0 resets=0 inputs=0x000A outputs=0x00 commands=0 last=none timeout=10000 "
         "powerup=120000 options=00,00,00 serial=1.0.3.17 reads=0 unanswered=0 plugged=1 "
         "faults=short-read:0,short-write:63,hang-read,hang-write\n",
         false},
        {"fault none", "ok faults=none\n", false},
        {"unplug", "ok unplugged\n", false},
        {"unplug", "ok unplugged\n", false},
        {"status",
         "ok armed=0 left_ms=0 resets=0 inputs=0x000A outputs=0x00 commands=0 last=none timeout=10000 "
         "powerup=120000 options=00,00,00 serial=1.0.3.17 reads=0 unanswered=0 plugged=0 faults=none\n",
         false},
        {"plug", "ok plugged " + device + "\n", false},
        {"quit", "ok quitting\n", true},
    };
    for (const auto& c : cases) {
        const board::ControlReply answer = board::controlReply(*simulated, c.line);
        EXPECT_EQ(answer.text, c.reply) << c.line;
        EXPECT_EQ(answer.quit, c.quit) << c.line;
    }
    // Also shows that "quit" did nothing to the board: it is still plugged in, and only the
    // answer's flag asks for the end.
    EXPECT_EQ(simulated->status().inputs, 0x000A);
    EXPECT_TRUE(simulated->status().plugged);
}

TEST_F(Board, ControlRefusesBadCommandsWithAReasonAndChangesNothing)
{
    // Never started, so a refusal cannot depend on a running board: "plug in" is turned down for
    // its argument, not for the board's state.
    board::SimulatedBoard simulated(options());
    // Several values sit on a limit: 10000 is the first hexadecimal number above 16 bits, 64 the
    // first count that is not a short transfer. "+5" would be in range but is refused for its
    // sign.
    const struct
    {
        const char* line;
        const char* reason;
    } cases[] = {
        {"", "empty command"},
        {"reboot", "unknown command 'reboot'"},
        {"status now", "no argument"},
        {"inputs", "hexadecimal"},
        {"inputs 10000", "hexadecimal"},
        {"inputs -1", "hexadecimal"},
        {"inputs 0x", "hexadecimal"},
        {"inputs 12g4", "hexadecimal"},
        {"inputs 1 2", "hexadecimal"},
        {"fault", "one of"},
        {"fault melt", "one of"},
        {"fault short-read", "0 to 63"},
        {"fault short-read 64", "0 to 63"},
        {"fault short-write -1", "0 to 63"},
        {"fault short-write +5", "0 to 63"},
        {"fault short-read 1 2", "0 to 63"},
        {"fault hang-read 3", "no argument"},
        {"unplug now", "no argument"},
        {"plug in", "no argument"},
        {"quit now", "no argument"},
        {"commands x", "whole number"},
        {"commands 1 2", "whole number"},
        {"reads -1", "whole number"},
    };
    for (const auto& c : cases) {
        const board::ControlReply answer = board::controlReply(simulated, c.line);
        const std::string& text = answer.text;
        EXPECT_EQ(text.rfind("error ", 0), 0u) << c.line << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.line << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_FALSE(answer.quit);
    }
    // Checked once after all cases, so a command that was refused but took effect anyway would
    // show here.
    EXPECT_EQ(simulated.status().faults, board::Faults{});
    EXPECT_EQ(simulated.status().inputs, 0);
}

// Two lower-case digits for each byte in the order of the report, so 64 bytes give 128 characters
// and the first eight are the command word, low byte first.
std::string hexOf(const protocol::Report& bytes)
{
    std::string hex;
    for (std::uint8_t byte : bytes) {
        // Room for two digits and the terminating zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Builds the time as the listings print it, so expected lines can be made from the board's own
// records.
std::string nanoseconds(board::Clock::time_point arrival)
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count());
}

TEST_F(Board, ControlListsCommandReportsAndReadsWithTheirArrivalTimes)
{
    auto simulated = startBoard(options());
    Pipe write(simulated->devicePath(), protocol::WritePipeName);
    ASSERT_EQ(write.write(run(1000)), 64u);
    // Sent second, so the STOP is the newest record and the one that "commands 1" must give.
    ASSERT_EQ(write.write(command({.word = protocol::WD_CMD_STOP, .outputs = 0xA5})), 64u);
    Pipe read(simulated->devicePath(), protocol::ReadPipeName);
    protocol::Report status;
    // Makes the single entry that "reads" lists at the end.
    ASSERT_EQ(read.read(&status), 64u);

    const auto latest = simulated->commands(1).at(0);
    EXPECT_EQ(hexOf(latest.bytes).substr(0, 8), "ffbb0080");
    EXPECT_EQ(reply(*simulated, "commands 1"),
              nanoseconds(latest.arrival) + " " + hexOf(latest.bytes) + "\nok 1 of 2\n");
    const std::string all = reply(*simulated, "commands");
    // Two records and the closing line.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3) << all;
    EXPECT_TRUE(all.ends_with("\nok 2 of 2\n")) << all;
    // A count of zero is valid: it lists nothing but still tells the total.
    EXPECT_EQ(reply(*simulated, "commands 0"), "ok 0 of 2\n");

    // For a read only the time is listed, without any bytes.
    EXPECT_EQ(reply(*simulated, "reads"), nanoseconds(simulated->readArrivals().at(0)) + "\nok 1 of 1\n");
}

// docs/board.md's table of replies names the same commands as the table the board runs them from.
TEST(ControlLanguage, TheDocumentedCommandsAreTheCommands)
{
    std::ifstream doc(TOLVANE_BOARD_DOC);
    ASSERT_TRUE(doc) << TOLVANE_BOARD_DOC;
    std::set<std::string> documented;
    bool inSection = false;
    for (std::string line; std::getline(doc, line);) {
        // Each second-level heading opens or closes the section. A deeper one, "### ", does not
        // match and leaves it as it is.
        if (line.starts_with("## "))
            inSection = line == "## The control socket";
        // Skips prose, the table's head and its rule; only rows whose first cell begins with a
        // backquote remain.
        if (!inSection || !line.starts_with("| `"))
            continue;
        // The first cell: each command in it is in backquotes.
        const std::string cell = line.substr(1, line.find(" | ") - 1);
        // Walks the cell one pair of backquotes at a time, so a row may document several commands.
        for (auto open = cell.find('`'); open != std::string::npos; open = cell.find('`', open + 1)) {
            const auto close = cell.find('`', open + 1);
            // Without a closing quote the length below would be meaningless, so the test stops and
            // shows the row.
            ASSERT_NE(close, std::string::npos) << line;
            documented.insert(cell.substr(open + 1, close - open - 1));
            // Moves on to the closing quote, so the next search starts behind it. Otherwise it
            // would be taken as the opening of the next pair.
            open = close;
        }
    }
    std::set<std::string> commands;
    for (const board::ControlCommand& command : board::controlCommands())
        commands.insert(board::controlSynopsis(command));
    // Comparing sets finds a difference either way, a command without a row or a row without a
    // command, and ignores order and repeats.
    EXPECT_EQ(documented, commands);
}

// So does tolvane-board(1): each command's synopsis stands in its COMMANDS section, read without roff.
TEST(ControlLanguage, TheManualPageListsEveryCommand)
{
    std::ifstream page(TOLVANE_BOARD_MANUAL);
    ASSERT_TRUE(page) << TOLVANE_BOARD_MANUAL;
    std::string section;
    bool inSection = false;
    for (std::string line; std::getline(page, line);) {
        // Any section heading ends the one before, and the heading itself is not collected.
        if (line.starts_with(".SH ")) {
            inSection = line == ".SH COMMANDS";
            continue;
        }
        if (!inSection)
            continue;
        // A request (.TP, .B, .BR, .BI) leaves its arguments; font changes, quotes and escaped hyphens go.
        if (line.starts_with("."))
            line = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' '));
        // The index moves on only when a character is kept, because erasing brings the next one to
        // the same place. So \fBfault\fR short\-read becomes fault short-read.
        for (std::size_t at = 0; at < line.size();) {
            // Three characters go: the backslash, the f and a one-letter font name.
            if (line.compare(at, 2, "\\f") == 0)
                line.erase(at, 3);
            else if (line[at] == '"')
                line.erase(at, 1);
            else if (line.compare(at, 2, "\\-") == 0)
                line.erase(at++, 1);
            else
                ++at;
        }
        // The space keeps the last word of a line apart from the first of the next.
        section += line + " ";
    }
    std::string text;
    std::istringstream words(section);
    // Joins the words with single spaces, so a synopsis that the page spreads over several lines
    // or requests still matches as one text.
    for (std::string word; words >> word;)
        text += (text.empty() ? "" : " ") + word;
    // Looks one way only: each command must be in the page, but extra text there does not fail the
    // test.
    for (const board::ControlCommand& command : board::controlCommands())
        EXPECT_NE(text.find(board::controlSynopsis(command)), std::string::npos)
            << board::controlSynopsis(command) << " is not in: " << text;
}

} // namespace
