// SPDX-License-Identifier: MIT

// tolvane-board: serves a simulated watchdog board, or (ctl) sends one command to a running one.

#include "board/controlcommands.h"
#include "board/controlserver.h"
#include "board/simulatedboard.h"
#include "platform/os/blockedsignals.h"
#include "platform/os/deviceregistry.h"
#include "platform/os/wakeup.h"
#include "protocol/pipes.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace {

// Parses the command line and runs one of three modes: a registry lookup, a client that sends one
// command over the control socket, or the board itself. Arguments carries the parsed choices from
// main to runClient or runBoard. Serving builds a SimulatedBoard and a ControlServer, then the
// main thread waits in poll and refreshes the status line. Console takes events from several
// threads, so its output goes through one mutex. The order of the locals in runBoard matters: each
// is destroyed before the ones it refers to.
constexpr const char* Usage = R"(usage:
  tolvane-board [--instance NAME] [--eeprom PATH] [--serial A.B.C.D] [--control PATH]
      serve a simulated watchdog board until SIGINT or SIGTERM
  tolvane-board ctl [--instance NAME | --control PATH] COMMAND...
      send one command to a running board and print its reply (exit 0: ok, 1: error)
  tolvane-board present
      exit 0 when a board (this one or another driver's) is present in the registry, else 1
  tolvane-board --help | --version

options:
  --instance NAME   the device instance name (default board0)
  --eeprom PATH     the board's settings file
                    (default $XDG_STATE_HOME/tolvane-board/NAME.eeprom, else ~/.local/state/...)
  --serial A.B.C.D  the serial number, four bytes 0..255 (default 1.0.3.17)
  --control PATH    the control socket (default $XDG_RUNTIME_DIR/tolvane-board/NAME.control)

commands for ctl:
)";

// The usage, with the commands from the table the control socket runs them from.
std::string usage()
{
    // The longest synopsis sets the column. With a width of 20, a synopsis of 14 characters gets 8
    // spaces and the longest gets 2, so the help texts line up.
    std::size_t width = 0;
    for (const board::ControlCommand& command : board::controlCommands())
        width = std::max(width, board::controlSynopsis(command).size());
    std::string text = Usage;
    for (const board::ControlCommand& command : board::controlCommands()) {
        const std::string synopsis = board::controlSynopsis(command);
        text += "  " + synopsis + std::string(width + 2 - synopsis.size(), ' ');
        text.append(command.help).append("\n");
    }
    return text;
}

// An empty control or eeprom stands for a default filled in later: control by runClient or
// runBoard, eeprom by the board's constructor.
struct Arguments
{
    bool client = false;
    std::string instance = "board0";
    std::string eeprom;
    std::string control;
    board::Serial serial{1, 0, 3, 17};
    std::string command;
};

bool parseSerial(const std::string& text, board::Serial* serial)
{
    const char* at = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < serial->size(); ++i) {
        if (i > 0 && (at == end || *at++ != '.'))
            return false;
        if (at == end || *at < '0' || *at > '9')
            return false;
        // The target is a byte, so from_chars itself reports a number above 255 as out of range.
        const auto result = std::from_chars(at, end, (*serial)[i]);
        if (result.ec != std::errc())
            return false;
        at = result.ptr;
    }
    return at == end;
}

// Empty when the arguments are good, else what is wrong.
std::string parseArguments(int argc, char** argv, Arguments* arguments)
{
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "ctl") == 0) {
        arguments->client = true;
        ++i;
    }
    for (; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) != 0) {
            if (!arguments->client)
                return "unexpected argument '" + option + "'";
            break; // the command starts here
        }
        // The name is checked before its value is looked for, so a stray option is named as such.
        const auto equals = option.find('=');
        // Without an equals sign, substr takes the whole word. Only the first one splits, so
        // --eeprom=/a=b gives the value /a=b.
        const std::string name = option.substr(0, equals);
        // The EEPROM file and the serial number belong to the serving process, so ctl refuses both
        // options.
        if (name != "--instance" && name != "--control" &&
            (arguments->client || (name != "--eeprom" && name != "--serial")))
            return "unknown option " + name;
        std::string value;
        if (equals != std::string::npos)
            value = option.substr(equals + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            return name + " needs a value";
        if (name == "--instance")
            arguments->instance = value;
        else if (name == "--control")
            arguments->control = value;
        else if (name == "--eeprom")
            arguments->eeprom = value;
        else if (!parseSerial(value, &arguments->serial))
            return "--serial needs four numbers 0..255 joined by dots, not '" + value + "'";
    }
    // The name becomes part of the default file names, NAME.eeprom and NAME.control, where a slash
    // would lead into another directory.
    if (arguments->instance.empty() || arguments->instance.front() == '.' ||
        arguments->instance.find('/') != std::string::npos)
        return "the instance name must not be empty, begin with a dot or hold a slash";
    // Words are joined with single spaces and the shell's quoting is gone: ctl "a b" c sends a b
    // c. When serving, i has reached argc by now and nothing is joined.
    for (; i < argc; ++i) {
        if (!arguments->command.empty())
            arguments->command += ' ';
        arguments->command += argv[i];
    }
    if (arguments->client && arguments->command.empty())
        return "ctl needs a command";
    return {};
}

// Any interface of the board's class that a driver serves, as the program would find one.
bool boardPresent()
{
    platform::DeviceRegistry& registry = platform::systemDeviceRegistry();
    platform::DeviceRegistry::InterfaceSet* set = registry.openSet(protocol::BoardInterfaceClass);
    if (!set)
        return false;
    auto enumeration = platform::DeviceRegistry::Enumeration::Failed;
    // An entry that answers Failed is stepped over, so it cannot hide a good one behind it. Any
    // other answer ends the loop.
    for (std::uint32_t index = 0; enumeration == platform::DeviceRegistry::Enumeration::Failed; ++index)
        enumeration = registry.enumerate(set, index);
    registry.closeSet(set);
    return enumeration == platform::DeviceRegistry::Enumeration::Found;
}

// Events as lines; on a terminal, also one status line kept up to date below them.
class Console
{
public:
    Console() : m_terminal(isatty(STDOUT_FILENO)) {}

    bool terminal() const { return m_terminal; }

    void event(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        // On a terminal the status line is wiped, the event takes its place and the status line is
        // drawn again below. Elsewhere m_statusLine stays empty, because runBoard calls show only
        // on a terminal.
        std::printf("%s%s %s\n%s", m_terminal ? "\r\033[K" : "", timestamp().c_str(), text.c_str(),
                    m_statusLine.c_str());
        std::fflush(stdout);
    }

    void show(const board::SimulatedBoard::Status& status)
    {
        const auto& watchdog = status.watchdog;
        char left[48] = "disarmed";
        // Tenths are cut, not rounded: 9876 ms gives 9 and 876 / 100 = 8, shown as 9.8 s.
        if (watchdog.armed)
            std::snprintf(left, sizeof left, "ARMED %lld.%01lld s left",
                          static_cast<long long>(watchdog.left.count() / 1000),
                          static_cast<long long>(watchdog.left.count() % 1000 / 100));
        char line[256];
        std::snprintf(line, sizeof line,
                      "\r\033[K%-20s | resets %u | IN %04X | OUT %02X | last %s | commands %zu | %s", left,
                      watchdog.resets, status.inputs, status.outputs,
                      board::commandWordName(status.lastCommandWord).c_str(), status.commands,
                      status.plugged ? "plugged" : "UNPLUGGED");
        std::lock_guard lock(m_mutex);
        // Kept for event() to draw again. The text carries its own carriage return and erase
        // sequence, so each new line overwrites the last.
        m_statusLine = line;
        std::fputs(line, stdout);
        std::fflush(stdout);
    }

    void finish()
    {
        std::lock_guard lock(m_mutex);
        // The newline leaves the last status on the screen, and clearing the text keeps later
        // events from drawing it again.
        if (!m_statusLine.empty())
            std::fputs("\n", stdout);
        m_statusLine.clear();
        std::fflush(stdout);
    }

private:
    static std::string timestamp()
    {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        tm local;
        // Fills a local tm, where localtime would share one static buffer between threads.
        localtime_r(&now.tv_sec, &local);
        char text[32];
        std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                      now.tv_nsec / 1000000);
        return text;
    }

    const bool m_terminal;
    std::mutex m_mutex;
    std::string m_statusLine;
};

// Returns 2 when there is no socket path or the exchange fails; otherwise the board's reply
// decides between 0 and 1.
int runClient(const Arguments& arguments)
{
    const std::string path =
        arguments.control.empty() ? board::defaultControlPath(arguments.instance) : arguments.control;
    if (path.empty()) {
        std::fprintf(stderr,
                     "tolvane-board: no private runtime directory (set XDG_RUNTIME_DIR or --control)\n");
        return 2;
    }
    std::string reply;
    std::string error;
    if (!board::sendControlCommand(path, arguments.command, &reply, &error)) {
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 2;
    }
    std::fputs(reply.c_str(), stdout);
    // The search starts before the final newline to find where the last line begins. For "a\nok\n"
    // it starts at index 3 and finds 1, so the comparison reads "ok" at 2. A reply of one line
    // finds nothing and is compared from 0.
    const auto lastLine = reply.rfind('\n', reply.size() - 2);
    return reply.compare(lastLine == std::string::npos ? 0 : lastLine + 1, 2, "ok") == 0 ? 0 : 1;
}

int runBoard(const Arguments& arguments)
{
    Console console;
    board::BoardOptions options;
    options.instance = arguments.instance;
    options.eepromPath = arguments.eeprom;
    options.serial = arguments.serial;
    // Holds a reference to console, which is declared before the board and so outlives its
    // threads.
    options.onEvent = [&console](const std::string& event) { console.event(event); };
    // Reads the EEPROM file, which may be slow: SIGINT and SIGTERM still end the program meanwhile.
    board::SimulatedBoard board(options);

    // From here signals are taken by the main thread alone, as data, so the board's threads (started
    // below) never see them.
    const platform::BlockedSignals stopSignals({SIGINT, SIGTERM});
    // A peer that closes its end then makes a write fail with EPIPE instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    const platform::WakeUp quit;

    std::string error;
    if (!board.start(&error)) {
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 1;
    }
    const std::string controlPath =
        arguments.control.empty() ? board::defaultControlPath(arguments.instance) : arguments.control;
    // The callback only signals a descriptor that the poll below watches, so the shutdown itself
    // runs on the main thread. quit is declared first because the callback refers to it.
    board::ControlServer control(board, [&quit] { quit.signal(); });
    if (controlPath.empty())
        error = "no private runtime directory for the control socket (give --control)";
    // An empty path skips the start and keeps the message set above. Returning here destroys the
    // board, which withdraws the interface it has already published.
    if (controlPath.empty() || !control.start(controlPath, &error)) {
        std::fprintf(stderr, "tolvane-board: %s\n", error.c_str());
        return 1;
    }
    console.event("EEPROM " + (board.eepromPath().empty() ? std::string("none") : board.eepromPath()));
    console.event("control " + controlPath);

    pollfd fds[2] = {{stopSignals.fd(), POLLIN, 0}, {quit.fd(), POLLIN, 0}};
    for (;;) {
        if (console.terminal())
            console.show(board.status());
        // On a terminal the wait ends every 200 ms to redraw the time left; otherwise it lasts
        // until a descriptor is ready. A timeout or EINTR goes round again, and any other error
        // ends the program as a stop would.
        const int ready = poll(fds, 2, console.terminal() ? 200 : -1);
        if (ready > 0 || (ready < 0 && errno != EINTR))
            break;
    }
    console.finish();
    // Printed ahead of the withdrawal, which the board's destructor does on return.
    console.event("stopping: the interface is withdrawn");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // These options win wherever they stand, even among the words of a ctl command, which is then
    // not sent.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("tolvane-board " TOLVANE_VERSION);
            return 0;
        }
    }
    // Counts only as the sole argument. With more words it reaches parseArguments, which refuses
    // it as unexpected.
    if (argc == 2 && std::strcmp(argv[1], "present") == 0)
        return boardPresent() ? 0 : 1;
    Arguments arguments;
    if (const std::string problem = parseArguments(argc, argv, &arguments); !problem.empty()) {
        std::fprintf(stderr, "tolvane-board: %s\n%s", problem.c_str(), usage().c_str());
        return 2;
    }
    return arguments.client ? runClient(arguments) : runBoard(arguments);
}
