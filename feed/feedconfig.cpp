// SPDX-License-Identifier: MIT

#include "feed/feedconfig.h"

#include "feed/textfields.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace feed {

namespace {

// In seconds, 86400. It is the upper bound of most time settings in Parser::take and of a file's
// change.
constexpr long long Day = 24 * 60 * 60;
// Three resets a week is a budget an admin may want; beyond a week the window only hides a machine that
// keeps failing.
constexpr long long Week = 7 * Day;
// 1048576 bytes. readFeedConfig shifts it right by 20 to name the limit in its message, so it has
// to stay a whole number of MiB for the message to be right.
constexpr std::size_t MaxFileSize = 1 << 20;
// Degrees Celsius. Parser starts from it, so sensors get this limit when the text has no accepted
// max-temperature line.
constexpr double DefaultMaxTemperature = 90;

// The watchdog daemon's keys that tolvane-feed has no use for: a watchdog.conf that sets them still reads.
constexpr std::array IgnoredKeys = {
    "admin",
    "allocatable-memory",
    "heartbeat-file",
    "heartbeat-stamps",
    "log-dir",
    "log-killed-pids",
    "logtick",
    "max-swap",
    "priority",
    "realtime",
    "sigterm-delay",
    "softboot-option",
    "temp-power-off",
    "test-directory",
    "verbose",
    "watchdog-device",
    "watchdog-refresh-ignore-errors",
    "watchdog-refresh-use-settimeout",
    "watchdog-timeout",
};

// Each entry starts with its only dot, so at most one of them can match the end of a name, and the
// order of the list does not matter to isUnitName.
constexpr std::array UnitSuffixes = {".service", ".socket", ".target", ".device", ".mount", ".automount",
                                     ".swap",    ".timer",  ".path",   ".slice",  ".scope"};

// Digits only: no sign.
std::optional<long long> wholeNumber(std::string_view text)
{
    // An empty text gives nothing too, so a key that must have a number reports an empty value as
    // wrong instead of reading it as 0.
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    return parseNumber<long long>(text);
}

// Plain decimals only: no sign, exponent, "inf" or "nan".
std::optional<double> decimalNumber(std::string_view text)
{
    // The test of the first character also turns away ".5", "inf" and "nan"; the search for e or E
    // turns away "1e3".
    if (text.empty() || text.front() < '0' || text.front() > '9' ||
        text.find_first_of("eE") != std::string_view::npos)
        return std::nullopt;
    return parseNumber<double>(text);
}

std::string formatOutputs(std::uint8_t outputs)
{
    // Indexed by the high four bits first, then the low four, so there are two digits whatever the
    // value: 10 gives "0x0A".
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[outputs >> 4] + digits[outputs & 0x0F];
}

bool isAbsolutePath(std::string_view text)
{
    // Judges the text alone, not whether anything exists there. PATH_MAX counts the terminating
    // null, hence the strict comparison.
    return !text.empty() && text.front() == '/' && text.size() < PATH_MAX;
}

bool isIpAddress(std::string_view text, int family)
{
    // inet_pton reads up to a null, which a string_view need not have, so the text is copied
    // first.
    const std::string address(text);
    // Sized for an IPv6 address, the larger of the two families. The bytes are not used; only the
    // verdict of inet_pton matters.
    std::array<unsigned char, sizeof(in6_addr)> binary{};
    return inet_pton(family, address.c_str(), binary.data()) == 1;
}

bool isIpAddress(std::string_view text)
{
    return isIpAddress(text, AF_INET) || isIpAddress(text, AF_INET6);
}

// As the kernel's dev_valid_name() takes it.
bool isInterfaceName(std::string_view text)
{
    // IFNAMSIZ counts the terminating null, so the longest name accepted has IFNAMSIZ - 1
    // characters, the number the error message in Parser::take gives.
    if (text.empty() || text.size() >= IFNAMSIZ || text == "." || text == "..")
        return false;
    for (const char c : text)
        if (c == '/' || c == ':' || isBlank(c))
            return false;
    return true;
}

// As systemd's unit_name_is_valid() takes a plain or instance name (a template names no unit).
bool isUnitName(std::string_view text)
{
    if (text.size() > 255)
        return false;
    // Stays empty when no known suffix ends the name. The comparison of sizes is strict, so
    // ".service" alone finds no suffix and the stem below has at least one character.
    std::string_view suffix;
    for (const std::string_view candidate : UnitSuffixes)
        if (text.size() > candidate.size() && text.substr(text.size() - candidate.size()) == candidate)
            suffix = candidate;
    if (suffix.empty())
        return false;
    const std::string_view stem = text.substr(0, text.size() - suffix.size());
    const auto at = stem.find('@');
    if (at == 0 ||
        (at != std::string_view::npos && (at + 1 == stem.size() || stem.find('@', at + 1) != stem.npos)))
        return false;
    for (const char c : stem) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == ':' || c == '_' || c == '.' || c == '-' || c == '\\' || c == '@';
        if (!allowed)
            return false;
    }
    return true;
}

// An address, not a name: a resolver that hangs or a DNS outage must not fail a check and reset the machine.
bool isAddressAndPort(std::string_view text)
{
    // The last colon parts address and port, since an IPv6 address has colons of its own:
    // "[::1]:22" gives the host "[::1]" and the port 22.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view host = text.substr(0, colon);
    const auto port = wholeNumber(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return false;
    // Only a host in brackets is tried as IPv6. "::1:22" leaves the host "::1", which goes to the
    // IPv4 test and fails, so an address whose port can't be told apart is not accepted.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return isIpAddress(host.substr(1, host.size() - 2), AF_INET6);
    return isIpAddress(host, AF_INET);
}

// The configuration key a check came from, which opens the text of CheckSpec::name. These words
// must match the keys compared in Parser::take, or a check would be shown under a key that the
// file does not take.
const char* keyOf(CheckKind kind)
{
    switch (kind) {
    case CheckKind::Pidfile:
        return "pidfile";
    case CheckKind::File:
        return "file";
    case CheckKind::Load1:
        return "max-load-1";
    case CheckKind::Load5:
        return "max-load-5";
    case CheckKind::Load15:
        return "max-load-15";
    case CheckKind::MinMemory:
        return "min-memory";
    case CheckKind::Temperature:
        return "temperature-sensor";
    case CheckKind::Interface:
        return "interface";
    case CheckKind::Ping:
        return "ping";
    case CheckKind::TestBinary:
        return "test-binary";
    case CheckKind::Unit:
        return "unit";
    case CheckKind::Pid1:
        return "pid1-timeout";
    case CheckKind::Writable:
        return "writable";
    case CheckKind::MemoryPressure:
        return "memory-pressure";
    case CheckKind::Tcp:
        return "tcp";
    }
    // Reached only by a value outside the listed kinds. With no default in the switch, a compiler
    // can warn when a new kind has no case.
    return "check";
}

// The reverse of the action branch in Parser::take: a new action needs its word in both places.
const char* wordOf(HealthAction action)
{
    switch (action) {
    case HealthAction::Reboot:
        return "reboot";
    case HealthAction::Stop:
        return "stop";
    case HealthAction::Log:
        return "log";
    }
    return "reboot";
}

// Reads one text, once: parse moves the result out, and the record of seen keys is not cleared. A
// wrong line adds an error and reading goes on, so one run reports the problems of the whole text,
// while a refused setting keeps its earlier value. Lines go through takeLine to take; what depends
// on several lines waits for finish.
class Parser
{
public:
    ParsedConfig parse(std::string_view text)
    {
        // Blank and comment lines are counted as well, so numbers match what an editor shows. The
        // first line is 1, which leaves 0 free to mean "no line".
        int number = 0;
        while (!text.empty()) {
            ++number;
            const auto newline = text.find('\n');
            const std::string_view line = text.substr(0, newline);
            // A last line without a newline is taken whole and empties the text. A newline at the
            // very end adds no extra empty line: "a\n" is one line.
            text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
            takeLine(number, line);
        }
        // Needed even for an empty text, since the pid1 check comes from the timeout in the
        // config, whether or not a line set it.
        finish();
        return std::move(m_result);
    }

private:
    void error(int line, std::string text) { m_result.errors.push_back({line, std::move(text)}); }

    void wrongValue(int line, std::string_view key, const std::string& expected, std::string_view value)
    {
        error(line, std::string(key) + " takes " + expected + ", not '" + std::string(value) + "'");
    }

    void takeLine(int number, std::string_view line)
    {
        // Done before comments are skipped, so it covers them too. The cast matters where char is
        // signed: bytes from 0x80 up, as in UTF-8 text, would be negative there and be refused as
        // control characters.
        for (const char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && !isBlank(c))
                return error(number, "the line holds a control character; the file is text");
        line = trimmed(line);
        if (line.empty() || line.front() == '#')
            return;
        // The first '=' ends the key, so a value may have more of them. Without any '=', the key
        // is the whole line and the next test refuses it.
        const auto equals = line.find('=');
        const std::string_view key = trimmed(line.substr(0, equals));
        if (equals == std::string_view::npos || key.empty())
            return error(number, "expected 'key = value', not '" + std::string(line) + "'");
        // Returns before the value is looked at: whatever an ignored key is set to, and however
        // often, it gives a warning and no error.
        if (std::find(IgnoredKeys.begin(), IgnoredKeys.end(), key) != IgnoredKeys.end())
            return m_result.warnings.push_back(
                {number, std::string(key) + " means nothing to tolvane-feed; the line is ignored"});
        // watchdog.conf takes the whole rest of the line as the value: a '#' after it would be taken in.
        const std::string_view value = trimmed(line.substr(equals + 1));
        // A '#' counts as a comment only after a blank: "60 # one minute" is refused, while
        // "/run/a#b" stays a value.
        for (std::size_t i = 1; i < value.size(); ++i)
            if (value[i] == '#' && isBlank(value[i - 1]))
                return error(number, std::string(key) + " = " + std::string(value) +
                                         ": a comment takes a line of its own ('#' first on the line)");
        take(number, key, value);
    }

    // A setting or limit given twice is most likely a mistake: which one was meant is not for us to guess.
    bool once(int line, std::string_view key)
    {
        // emplace leaves an existing entry alone, so a third line with the key is also told of the
        // first one. finish reads this record too, to learn which load limits were given.
        const auto [earlier, isNew] = m_seen.emplace(std::string(key), line);
        if (!isNew)
            error(line, std::string(key) + " is set twice (first on line " + std::to_string(earlier->second) +
                            "); give it once");
        return isNew;
    }

    // Sets out only when the value is a whole number within least and most, both included;
    // otherwise out keeps what it had. An empty value is an error here, unlike for the limits and
    // paths.
    void seconds(int line, std::string_view key, std::string_view value, long long least, long long most,
                 std::chrono::seconds& out)
    {
        // The key is noted before its value is judged, so a second line is a duplicate even when
        // the first was refused.
        if (!once(line, key))
            return;
        const auto number = wholeNumber(value);
        if (!number || *number < least || *number > most)
            return wrongValue(line, key,
                              "a whole number of seconds from " + std::to_string(least) + " to " +
                                  std::to_string(most),
                              value);
        out = std::chrono::seconds(*number);
    }

    void count(int line, std::string_view key, std::string_view value, int least, int most, int& out)
    {
        if (!once(line, key))
            return;
        const auto number = wholeNumber(value);
        if (!number || *number < least || *number > most)
            return wrongValue(line, key,
                              "a whole number from " + std::to_string(least) + " to " + std::to_string(most),
                              value);
        // The range test comes first: most is an int, so a number that passed it fits and the cast
        // loses nothing.
        out = static_cast<int>(*number);
    }

    // Appends, so checks keep the order of their lines until finish adds its own. The line number
    // stays with the check.
    void addCheck(int line, CheckKind kind, std::string_view target, double limit = 0)
    {
        CheckSpec check;
        check.kind = kind;
        check.target = std::string(target);
        check.limit = limit;
        check.line = line;
        m_result.config.checks.push_back(std::move(check));
    }

    // 0 or nothing leaves the check out, as in watchdog.conf.
    void limitCheck(int line, std::string_view key, std::string_view value, CheckKind kind, double most,
                    const std::string& expected, bool whole)
    {
        // once has to run first: an empty "max-load-5 =" adds no check but is still noted as
        // given, which keeps finish from deriving that limit from max-load-1.
        if (!once(line, key) || value.empty())
            return;
        // Whole numbers end up in a double as well. The largest accepted for min-memory is 2 to
        // the power 50, below the 2 to the power 53 up to which a double holds each whole number
        // exactly.
        std::optional<double> number;
        if (!whole)
            number = decimalNumber(value);
        else if (const auto pages = wholeNumber(value))
            number = static_cast<double>(*pages);
        // No lower bound is tested, because neither number reader takes a sign.
        if (!number || *number > most)
            return wrongValue(line, key, expected, value);
        if (*number > 0)
            addCheck(line, kind, {}, *number);
    }

    // Does not call once: a path key may be repeated, and each line with a path adds a check of
    // its own. An empty value adds none and is no error.
    void pathCheck(int line, std::string_view key, std::string_view value, CheckKind kind)
    {
        if (value.empty())
            return;
        if (!isAbsolutePath(value))
            return wrongValue(line, key, "an absolute path", value);
        addCheck(line, kind, value);
    }

    // Settings and limits go through once and may appear a single time; keys that name something
    // to check may be repeated. A new key needs its branch here, and its line in describeConfig if
    // it is a setting.
    void take(int line, std::string_view key, std::string_view value)
    {
        FeedConfig& config = m_result.config;
        if (key == "interval") {
            seconds(line, key, value, 1, Day, config.interval);
        } else if (key == "retry-timeout") {
            seconds(line, key, value, 0, Day, config.retryTimeout);
        } else if (key == "test-timeout") {
            // Every check needs a bound, so watchdog.conf's 0 for "unlimited" has no place here.
            seconds(line, key, value, 1, Day, config.testTimeout);
        } else if (key == "repair-timeout") {
            seconds(line, key, value, 1, Day, config.repairTimeout);
        } else if (key == "reboot-timeout") {
            seconds(line, key, value, 0, Day, config.rebootTimeout);
        } else if (key == "shutdown-timeout") {
            seconds(line, key, value, 0, Day, config.shutdownTimeout);
        } else if (key == "pid1-timeout") {
            // The check itself is not made here but in finish, from the timeout that holds at the
            // end; the line is kept so that the check can still name it.
            seconds(line, key, value, 0, Day, config.pid1Timeout);
            m_pid1Line = line;
        } else if (key == "reset-window") {
            seconds(line, key, value, 1, Week, config.resetWindow);
        } else if (key == "ping-count") {
            count(line, key, value, 1, 100, config.pingCount);
        } else if (key == "repair-maximum") {
            count(line, key, value, 0, 1000, config.repairMaximum);
        } else if (key == "max-resets") {
            count(line, key, value, 1, 1000, config.maxResets);
        } else if (key == "action") {
            // An empty value is not let through as it is for outputs or repair-binary: it matches
            // none of the three words and is reported. The words are compared as written, in lower
            // case.
            if (!once(line, key))
                return;
            if (value == "reboot")
                config.action = HealthAction::Reboot;
            else if (value == "stop")
                config.action = HealthAction::Stop;
            else if (value == "log")
                config.action = HealthAction::Log;
            else
                wrongValue(line, key, "reboot, stop or log", value);
        } else if (key == "outputs") {
            // Parsed into a local, so config.outputs gets a value only when the text is good. "Not
            // set" and "set to 0x00" stay apart, and describeConfig shows them differently.
            std::uint8_t outputs = 0;
            if (!once(line, key) || value.empty())
                return;
            if (parseOutputs(value, &outputs))
                config.outputs = outputs;
            else
                wrongValue(line, key, "0x00 to 0xFF, or 0 to 255", value);
        } else if (key == "repair-binary") {
            if (!once(line, key) || value.empty())
                return;
            if (isAbsolutePath(value))
                config.repairBinary = std::string(value);
            else
                wrongValue(line, key, "an absolute path", value);
        } else if (key == "max-temperature") {
            if (!once(line, key))
                return;
            // Unlike the load and memory limits, 0 is refused here and does not switch the check
            // off; an empty value is refused as well.
            const auto degrees = decimalNumber(value);
            if (!degrees || *degrees <= 0 || *degrees > 200)
                return wrongValue(line, key, "degrees Celsius above 0, up to 200", value);
            // Kept aside instead of put into the checks, since sensors may be named on later
            // lines; finish gives it to all of them.
            m_maxTemperature = *degrees;
        } else if (key == "max-load-1" || key == "max-load-5" || key == "max-load-15") {
            const CheckKind kind = key == "max-load-1"   ? CheckKind::Load1
                                   : key == "max-load-5" ? CheckKind::Load5
                                                         : CheckKind::Load15;
            limitCheck(line, key, value, kind, 100000, "a load average from 0 (no check) to 100000", false);
        } else if (key == "min-memory") {
            limitCheck(line, key, value, CheckKind::MinMemory, double(1LL << 50),
                       "a whole number of pages, 0 for no check", true);
        } else if (key == "memory-pressure") {
            limitCheck(line, key, value, CheckKind::MemoryPressure, 100,
                       "a percentage from 0 (no check) to 100", false);
        } else if (key == "pidfile") {
            pathCheck(line, key, value, CheckKind::Pidfile);
        } else if (key == "file") {
            // Forgotten before the new path is judged. If this line makes no check, a change after
            // it must not land on the file before it.
            m_lastFile.reset();
            const std::size_t before = config.checks.size();
            pathCheck(line, key, value, CheckKind::File);
            // pathCheck does not say whether it added a check, but a longer list does, and the new
            // check then sits at the old size.
            if (config.checks.size() > before)
                m_lastFile = before;
            // Set even when the line made no check, so a change below an empty "file =" is
            // accepted and dropped, not reported as having no file.
            m_lastFileLine = line;
        } else if (key == "change") {
            takeChange(line, value);
        } else if (key == "temperature-sensor") {
            pathCheck(line, key, value, CheckKind::Temperature);
        } else if (key == "test-binary") {
            pathCheck(line, key, value, CheckKind::TestBinary);
        } else if (key == "writable") {
            pathCheck(line, key, value, CheckKind::Writable);
        } else if (key == "interface") {
            if (value.empty())
                return;
            if (isInterfaceName(value))
                addCheck(line, CheckKind::Interface, value);
            else
                wrongValue(line, key,
                           "a network interface name of 1 to " + std::to_string(IFNAMSIZ - 1) +
                               " characters without '/', ':' or blanks",
                           value);
        } else if (key == "ping") {
            if (value.empty())
                return;
            // A host name would need a resolver that can hang or lie; an address cannot.
            if (isIpAddress(value))
                addCheck(line, CheckKind::Ping, value);
            else
                wrongValue(line, key, "an IPv4 or IPv6 address (no host name)", value);
        } else if (key == "unit") {
            if (value.empty())
                return;
            // Checks the form of the name only; whether such a unit exists is not asked here.
            if (isUnitName(value))
                addCheck(line, CheckKind::Unit, value);
            else
                wrongValue(line, key, "a systemd unit name such as sshd.service", value);
        } else if (key == "tcp") {
            if (value.empty())
                return;
            if (isAddressAndPort(value))
                addCheck(line, CheckKind::Tcp, value);
            else
                wrongValue(line, key,
                           "ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, "
                           "as [::1]:22; no host name)",
                           value);
        } else {
            // An error and not a warning: a mistyped key would otherwise leave out a check without
            // the admin noticing.
            error(line, "unknown key '" + std::string(key) + "'; tolvane-feed.conf(5) lists the keys");
        }
    }

    // As in watchdog.conf, a change belongs to the latest file line, wherever it is.
    void takeChange(int line, std::string_view value)
    {
        // 0 means that no file line has come yet, since lines are counted from 1.
        if (!m_lastFileLine)
            return error(line, "change belongs to a file line, and there is none before it");
        // Keyed by the file's line and not by its check, which may not exist. Noted before the
        // value is read, so an empty change counts as the one this file may have.
        const auto [earlier, isNew] = m_changeLines.emplace(m_lastFileLine, line);
        if (!isNew)
            return error(line, "change for the file on line " + std::to_string(m_lastFileLine) +
                                   " is set twice (first on line " + std::to_string(earlier->second) +
                                   "); give it once");
        if (value.empty())
            return;
        const auto number = wholeNumber(value);
        if (!number || *number < 1 || *number > Day)
            return wrongValue(line, "change", "a whole number of seconds from 1 to " + std::to_string(Day),
                              value);
        // The index still fits: until finish runs, checks are only added at the end. A pointer to
        // the check would not do, because adding can move the list.
        if (m_lastFile)
            m_result.config.checks[*m_lastFile].change = std::chrono::seconds(*number);
    }

    // Completes what no single line can decide. The order shows in the list of checks: derived
    // load limits go right behind max-load-1, and the pid1 check comes last.
    void finish()
    {
        FeedConfig& config = m_result.config;
        for (CheckSpec& check : config.checks)
            if (check.kind == CheckKind::Temperature)
                check.limit = m_maxTemperature;
        // As in watchdog.conf, max-load-1 alone also limits the longer averages, at 3/4 and 1/2 of it.
        const auto load1 =
            std::find_if(config.checks.begin(), config.checks.end(),
                         [](const CheckSpec& check) { return check.kind == CheckKind::Load1; });
        // There is a Load1 check only when max-load-1 was above 0, and once allows no second, so
        // the first found is the only one.
        if (load1 != config.checks.end()) {
            // A copy, because insert may move the list and leave load1 pointing at nothing valid.
            const CheckSpec base = *load1;
            auto next = load1 + 1;
            // Asks whether the key was given, not whether it made a check: "max-load-5 = 0"
            // switches that limit off for good. With max-load-1 = 24 alone, the limits become 18
            // for five minutes and 12 for fifteen. Derived checks carry the line of max-load-1.
            if (!m_seen.count("max-load-5")) {
                CheckSpec derived = base;
                derived.kind = CheckKind::Load5;
                derived.limit = base.limit * 3 / 4;
                // insert returns a valid position in the list, which may have moved; one past it
                // is where the fifteen-minute check goes, keeping the order 1, 5, 15.
                next = config.checks.insert(next, derived) + 1;
            }
            if (!m_seen.count("max-load-15")) {
                CheckSpec derived = base;
                derived.kind = CheckKind::Load15;
                derived.limit = base.limit / 2;
                config.checks.insert(next, derived);
            }
        }
        if (config.pid1Timeout.count() > 0)
            addCheck(m_pid1Line, CheckKind::Pid1, {}, double(config.pid1Timeout.count()));
    }

    ParsedConfig m_result;
    // Holds the keys that may be given once. Repeatable keys such as file or ping never enter it,
    // and change has its own record below.
    std::map<std::string, int, std::less<>> m_seen; // key, line
    std::optional<std::size_t> m_lastFile;          // the check of the latest file line, if it made one
    int m_lastFileLine = 0;
    std::map<int, int> m_changeLines; // file line, change line
    double m_maxTemperature = DefaultMaxTemperature;
    int m_pid1Line = 0;
};

} // namespace

// Takes "0x" or "0X" with one or two hex digits, or one to three decimal digits; "010" is decimal
// 10. Writes to outputs only on success.
bool parseOutputs(std::string_view text, std::uint8_t* outputs)
{
    // Needs more than the prefix: "0x" alone is read as decimal and fails at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        text.remove_prefix(2);
    // The limit on length also keeps the sum small: at most 999 in decimal, so it cannot overflow
    // before the range test.
    if (text.empty() || text.size() > (hex ? 2u : 3u))
        return false;
    unsigned value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0)
            return false;
        // "0xA5" goes from 10 to 10 * 16 + 5 = 165.
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    }
    // Only decimal text can fail here, such as "256"; two hex digits reach 0xFF at most.
    if (value > 0xFF)
        return false;
    *outputs = static_cast<std::uint8_t>(value);
    return true;
}

// Starts with the key, then what tells this check from others of its kind: a limit, a target or
// both. The temperature limit is right only after Parser::finish has filled it in.
std::string CheckSpec::name() const
{
    std::string text = keyOf(kind);
    text += ' ';
    switch (kind) {
    case CheckKind::Load1:
    case CheckKind::Load5:
    case CheckKind::Load15:
    case CheckKind::MinMemory:
    case CheckKind::MemoryPressure:
    case CheckKind::Pid1:
        return text + formatNumber(limit);
    case CheckKind::File:
        text += target;
        if (change)
            text += " change " + std::to_string(change->count());
        return text;
    case CheckKind::Temperature:
        return text + target + " max-temperature " + formatNumber(limit);
    // The remaining kinds are told apart by their target alone.
    default:
        return text + target;
    }
}

ParsedConfig parseFeedConfig(std::string_view text)
{
    // A new Parser for each text, since one keeps its seen keys and gives its result away.
    return Parser().parse(text);
}

ParsedConfig readFeedConfig(const std::string& path)
{
    const FileText file = readSmallFile(path, MaxFileSize);
    ParsedConfig result;
    if (file.error != 0 && file.error != ENOENT)
        result.errors.push_back({0, std::string("cannot be read: ") + std::strerror(file.error)});
    else if (file.text.size() > MaxFileSize)
        result.errors.push_back({0, "is larger than " + std::to_string(MaxFileSize >> 20) +
                                        " MiB; a feed.conf is a few lines of text"});
    if (!result.errors.empty()) {
        // Parses an empty text instead of leaving the config as constructed, so that finish still
        // adds the checks that follow from the defaults. The errors already in result are kept.
        result.config = parseFeedConfig({}).config;
        return result;
    }
    return parseFeedConfig(file.text);
}

std::string formatMessage(const std::string& path, const ConfigMessage& message)
{
    if (message.line == 0)
        return path + ": " + message.text;
    return path + ":" + std::to_string(message.line) + ": " + message.text;
}

// Shows the settings in force, defaults and derived load limits included, one "key = value" per
// line. It is for reading, not for feeding back: "check" is no key of the parser, and some values
// carry remarks. The temperature limit has no line of its own; it appears with each sensor.
std::string describeConfig(const FeedConfig& config)
{
    std::string text;
    const auto line = [&text](const std::string& key, const std::string& value) {
        text += key + " = " + value + "\n";
    };
    const auto seconds = [](std::chrono::seconds value) { return std::to_string(value.count()); };
    line("interval", seconds(config.interval));
    line("retry-timeout", seconds(config.retryTimeout));
    line("test-timeout", seconds(config.testTimeout));
    line("action", wordOf(config.action));
    line("reboot-timeout", seconds(config.rebootTimeout));
    line("shutdown-timeout", seconds(config.shutdownTimeout));
    line("pid1-timeout", config.pid1Timeout.count() > 0 ? seconds(config.pid1Timeout) : "0 (off)");
    line("max-resets", std::to_string(config.maxResets));
    line("reset-window", seconds(config.resetWindow));
    line("repair-binary", config.repairBinary.empty() ? "none" : config.repairBinary);
    line("repair-timeout", seconds(config.repairTimeout));
    line("repair-maximum", std::to_string(config.repairMaximum));
    line("ping-count", std::to_string(config.pingCount));
    line("outputs", config.outputs ? formatOutputs(*config.outputs) : "0x00 (not set)");
    for (const CheckSpec& check : config.checks)
        line("check", check.name());
    // Says so outright when nothing is checked, so there is at least one check line in the output.
    if (config.checks.empty())
        line("check", "none");
    return text;
}

} // namespace feed
