// SPDX-License-Identifier: MIT

#include "board/controlcommands.h"

#include "protocol/hex.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

namespace board {

namespace {

using Arguments = std::span<const std::string_view>;

// The words are views into the line, so the line's text must outlive them. Runs of spaces and tabs
// count as one separator, and a blank line gives no words.
std::vector<std::string_view> splitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        // The last word has no blank after it, so the search returns npos; min turns that into the
        // line's length, which also ends the loop.
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        words.push_back(line.substr(start, end - start));
        at = end;
    }
    return words;
}

// Succeeds only if the whole text is one number that fits T: "12x" fails because parsing stops at
// the x, and too large a number fails through ec. After "12x" the value already holds 12, so
// callers may use it only when this returns true.
template <typename T> bool parseNumber(std::string_view text, int base, T* value)
{
    // The empty test must come first, since front() needs a character. Signs are refused here
    // because from_chars would take a minus for a signed T.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The digits argument is a minimum width, padded with zeros: hex(5, 4) gives "0x0005", and a
// larger value is not cut.
std::string hex(unsigned value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Adds the leading word and the closing newline, so callers pass bare text without either.
ControlReply ok(std::string text)
{
    return {text.insert(0, "ok ") + "\n"};
}

ControlReply refused(std::string reason)
{
    return {reason.insert(0, "error ") + "\n"};
}

// Joins the faults in a fixed order, for example "short-read:8,hang-write". A short count is
// tested for presence, not for its value, so a count of 0 is still listed.
std::string describeFaults(const Faults& faults)
{
    std::string text;
    auto add = [&text](const std::string& fault) { text += (text.empty() ? "" : ",") + fault; };
    if (faults.shortRead)
        add("short-read:" + std::to_string(*faults.shortRead));
    if (faults.shortWrite)
        add("short-write:" + std::to_string(*faults.shortWrite));
    if (faults.readHangs)
        add("hang-read");
    if (faults.writeHangs)
        add("hang-write");
    return text.empty() ? "none" : text;
}

// The status line of docs/board.md; scripts parse it (tests/e2e/e2esession.py), so its words stay.
std::string describeStatus(const SimulatedBoard::Status& status)
{
    const auto& serial = status.serial;
    return "armed=" + std::to_string(status.watchdog.armed) +
           " left_ms=" + std::to_string(status.watchdog.left.count()) +
           " resets=" + std::to_string(status.watchdog.resets) + " inputs=" + hex(status.inputs, 4) +
           " outputs=" + hex(status.outputs, 2) + " commands=" + std::to_string(status.commands) +
           " last=" + commandWordName(status.lastCommandWord) + " " + describeSettings(status.settings) +
           " serial=" + std::to_string(serial[0]) + "." + std::to_string(serial[1]) + "." +
           std::to_string(serial[2]) + "." + std::to_string(serial[3]) +
           " reads=" + std::to_string(status.reads) + " unanswered=" + std::to_string(status.unanswered) +
           " plugged=" + std::to_string(status.plugged) + " faults=" + describeFaults(status.faults);
}

// Nothing reaches the board unless the argument is valid. "0x1F" and "1f" both set bits 0 to 4,
// and the reply repeats the value as 0x001F.
ControlReply inputs(SimulatedBoard& board, Arguments arguments)
{
    // With a wrong number of arguments the digits stay empty, so arguments[0] is never touched
    // when there is none.
    std::string_view digits = arguments.size() == 1 ? arguments[0] : std::string_view();
    if (digits.starts_with("0x") || digits.starts_with("0X"))
        digits.remove_prefix(2);
    std::uint16_t bits = 0;
    // The length is checked after the prefix is gone, so "0x00001" is refused although its value
    // would fit. A bare "0x" leaves nothing and fails in parseNumber.
    if (arguments.size() != 1 || digits.size() > 4 || !parseNumber(digits, 16, &bits))
        return refused("inputs needs one hexadecimal number of 1 to 4 digits (bit 0 is IN1)");
    board.setInputs(bits);
    return ok("inputs=" + hex(bits, 4));
}

// Reads the status back after a change, so the reply names every fault now in force and not just
// the one the command set.
ControlReply faultsNow(SimulatedBoard& board)
{
    return ok("faults=" + describeFaults(board.status().faults));
}

// The setter is a template argument, so one body serves both short-transfer commands. The name is
// used only to word the refusal, which leaves the board as it was.
template <bool (SimulatedBoard::*set)(std::optional<int>)>
ControlReply shortTransfer(SimulatedBoard& board, Arguments arguments, const char* name)
{
    int count = 0;
    if (arguments.size() != 1 || !parseNumber(arguments[0], 10, &count) || count < 0 ||
        count > SimulatedBoard::MaxShortTransfer)
        return refused(std::string(name) + " needs one count from 0 to " +
                       std::to_string(SimulatedBoard::MaxShortTransfer));
    (board.*set)(count);
    return faultsNow(board);
}

std::string arrivalNanoseconds(Clock::time_point arrival)
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrival.time_since_epoch()).count());
}

// The count a listing takes (all without one), or nothing when its words are wrong.
std::optional<std::size_t> listingLimit(Arguments arguments)
{
    // The largest size_t stands for "all" and stays in place when no count is given. An explicit 0
    // is a valid count.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    if (arguments.size() > 1 || (arguments.size() == 1 && !parseNumber(arguments[0], 10, &limit)))
        return std::nullopt;
    return limit;
}

ControlReply listingRefused(const char* name)
{
    return refused(std::string(name) + " takes at most one count, a whole number");
}

// One line per command, arrival time then the bytes in lower-case hex, closed by a line such as
// "ok 3 of 12": listed, then the board's total. A reader can take that "ok" line as the end of the
// listing.
ControlReply commands(SimulatedBoard& board, Arguments arguments)
{
    const auto limit = listingLimit(arguments);
    if (!limit)
        return listingRefused("commands");
    std::string reply;
    const auto latest = board.commands(*limit);
    // Two characters per byte, plus 24 for the arrival time, the space and the newline; a signed
    // 64-bit count needs at most 20 characters.
    reply.reserve(latest.size() * (2 * protocol::ReportSize + 24));
    for (const SimulatedBoard::Command& command : latest) {
        reply += arrivalNanoseconds(command.arrival);
        reply += ' ';
        for (std::uint8_t byte : command.bytes) {
            const auto digits = protocol::hexDigits(byte, protocol::HexCase::Lower);
            reply.append(digits.begin(), digits.end());
        }
        reply += '\n';
    }
    return {reply + "ok " + std::to_string(latest.size()) + " of " + std::to_string(board.commandCount()) +
            "\n"};
}

ControlReply reads(SimulatedBoard& board, Arguments arguments)
{
    const auto limit = listingLimit(arguments);
    if (!limit)
        return listingRefused("reads");
    std::string reply;
    const auto latest = board.readArrivals(*limit);
    for (const Clock::time_point arrival : latest)
        reply += arrivalNanoseconds(arrival) + "\n";
    return {reply + "ok " + std::to_string(latest.size()) + " of " + std::to_string(board.status().reads) +
            "\n"};
}

// Parsing, help texts and dispatch all work from this table, so a new command needs only an entry
// here. A name may have one word or two, as the parser compares no more. An empty arguments text
// makes the parser refuse any argument before the handler runs, so handlers with a non-empty one
// must check their own.
constexpr ControlCommand Commands[] = {
    {"status", "", "the board's state on one line",
     [](SimulatedBoard& board, Arguments) { return ok(describeStatus(board.status())); }},
    {"inputs", "HEX16", "set IN1..IN16: 1 to 4 hex digits, 0x optional, bit 0 is IN1", inputs},
    {"fault short-read", "N", "answer each read with the first N (0-63) bytes of the status report",
     [](SimulatedBoard& board, Arguments arguments) {
         return shortTransfer<&SimulatedBoard::setShortRead>(board, arguments, "fault short-read");
     }},
    {"fault short-write", "N", "answer each write with N (0-63) bytes taken",
     [](SimulatedBoard& board, Arguments arguments) {
         return shortTransfer<&SimulatedBoard::setShortWrite>(board, arguments, "fault short-write");
     }},
    {"fault hang-read", "", "take each read and never answer it",
     [](SimulatedBoard& board, Arguments) {
         board.setReadHangs(true);
         return faultsNow(board);
     }},
    {"fault hang-write", "", "take each write and never answer it",
     [](SimulatedBoard& board, Arguments) {
         board.setWriteHangs(true);
         return faultsNow(board);
     }},
    {"fault none", "", "clear every fault",
     [](SimulatedBoard& board, Arguments) {
         board.clearFaults();
         return faultsNow(board);
     }},
    {"unplug", "", "withdraw the interface; the firmware runs on",
     [](SimulatedBoard& board, Arguments) {
         board.unplug();
         return ok("unplugged");
     }},
    {"plug", "", "publish the interface again",
     [](SimulatedBoard& board, Arguments) {
         std::string error;
         if (!board.plug(&error))
             return refused("cannot plug: " + error);
         return ok("plugged " + board.devicePath());
     }},
    {"commands", "[N]", "the last N command reports kept (all without N) with their arrival times", commands},
    {"reads", "[N]", "the arrival times of the last N read requests kept (all without N)", reads},
    {"quit", "", "end the board as SIGTERM does",
     [](SimulatedBoard&, Arguments) {
         // The true in the reply is the only thing that marks the end; the handler does not touch
         // the board, so acting on it is left to the caller.
         return ControlReply{"ok quitting\n", true};
     }},
};

// The first word of a command's name: its group's, for "fault hang-read".
std::string_view firstWord(std::string_view name)
{
    return name.substr(0, name.find(' '));
}

// The commands' synopses joined by commas; with a group, only its commands, without the group's word.
std::string listed(std::string_view group)
{
    // For the group "fault" this gives "short-read N, short-write N, hang-read, hang-write, none".
    std::string text;
    for (const ControlCommand& command : Commands) {
        if (!group.empty() && firstWord(command.name) != group)
            continue;
        text += text.empty() ? "" : ", ";
        // The extra 1 skips the space after the group's word: 6 characters for "fault ".
        text += controlSynopsis(command).substr(group.empty() ? 0 : group.size() + 1);
    }
    return text;
}

} // namespace

std::span<const ControlCommand> controlCommands()
{
    return Commands;
}

std::string controlSynopsis(const ControlCommand& command)
{
    std::string text(command.name);
    if (!command.arguments.empty())
        text.append(" ").append(command.arguments);
    return text;
}

// Sets either a command or an error text, never both, and the error has no newline yet. The
// arguments are views into the line, so the result must not outlive it.
ParsedLine parseControlLine(std::string_view line)
{
    ParsedLine parsed;
    const auto words = splitWords(line);
    if (words.empty()) {
        parsed.error = "error empty command; commands: " + listed({});
        return parsed;
    }
    bool grouped = false; // some command's name begins with the first word and goes on
    std::size_t nameWords = 0;
    for (const ControlCommand& command : Commands) {
        // The name must be longer than the first word, so a one-word command such as "plug" is no
        // group, and the substr below starts inside the name.
        const bool group = command.name.size() > words[0].size() && firstWord(command.name) == words[0];
        grouped = grouped || group;
        if (command.name == words[0] ||
            (group && words.size() > 1 && command.name.substr(words[0].size() + 1) == words[1])) {
            parsed.command = &command;
            nameWords = group ? 2 : 1;
            break;
        }
    }
    if (!parsed.command) {
        // "fault" alone or "fault foo" gets the group's own list; an unknown first word gets all
        // the commands.
        parsed.error = grouped
                           ? "error " + std::string(words[0]) + " needs one of: " + listed(words[0])
                           : "error unknown command '" + std::string(words[0]) + "'; commands: " + listed({});
        return parsed;
    }
    parsed.arguments.assign(words.begin() + static_cast<std::ptrdiff_t>(nameWords), words.end());
    // "status now" ends here. Clearing the command is what turns the result into a refusal, since
    // callers test that pointer.
    if (parsed.command->arguments.empty() && !parsed.arguments.empty()) {
        parsed.error = "error " + std::string(parsed.command->name) + " takes no argument";
        parsed.command = nullptr;
    }
    return parsed;
}

// Refusals from parsing get their newline here, while handlers return theirs complete. The line
// stays valid throughout the call, as the arguments point into it.
ControlReply controlReply(SimulatedBoard& board, std::string_view line)
{
    const ParsedLine parsed = parseControlLine(line);
    if (!parsed.command)
        return {parsed.error + "\n"};
    return parsed.command->run(board, parsed.arguments);
}

// Any word other than the two named ones is shown as a number of at least eight hex digits, so an
// unfamiliar command still appears in the status line.
std::string commandWordName(std::optional<std::uint32_t> word)
{
    if (!word)
        return "none";
    if (*word == protocol::WD_CMD_RUN)
        return "RUN";
    if (*word == protocol::WD_CMD_STOP)
        return "STOP";
    return hex(*word, 8);
}

} // namespace board
