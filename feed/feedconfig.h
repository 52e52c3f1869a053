// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace feed {

// What tolvane-feed checks and what it does when a check fails, from /etc/tolvane/feed.conf: the format of
// the watchdog daemon's watchdog.conf (one "key = value" a line, '#' comments, a key repeated for several
// checks), its test keys with their names and meaning, and keys of our own.

enum class CheckKind
{
    Pidfile,        // pidfile = PATH: the process it names exists
    File,           // file = PATH [change = SECONDS]: exists, and was modified within change when given
    Load1,          // max-load-1 = N: fails once the 1-minute load average reaches N
    Load5,          // max-load-5
    Load15,         // max-load-15
    MinMemory,      // min-memory = PAGES: MemAvailable holds at least this many pages
    Temperature,    // temperature-sensor = PATH with max-temperature = DEGREES (Celsius)
    Interface,      // interface = NAME: its received-bytes counter grows between rounds
    Ping,           // ping = ADDRESS (IPv4 or IPv6): an echo reply to one of ping-count requests
    TestBinary,     // test-binary = PATH: exits 0 within test-timeout
    Unit,           // unit = NAME: not failed, and active once it has been
    Pid1,           // pid1-timeout = SECONDS (not 0): the service manager answers a D-Bus call within it
    Writable,       // writable = DIR: a small file is written, fsynced and read back within test-timeout
    MemoryPressure, // memory-pressure = PERCENT: fails at or above this full avg60
    Tcp,            // tcp = HOST:PORT: a connection opens within test-timeout
};

struct CheckSpec
{
    CheckKind kind = CheckKind::File;
    std::string target;                         // the path, name, address or host:port; empty for the limits
    double limit = 0;                           // loads, pages, degrees, percent
    std::optional<std::chrono::seconds> change; // File only
    int line = 0;                               // where it was set, for messages

    // How messages and the status line name it: "pidfile /run/sshd.pid", "max-load-1 8".
    std::string name() const;
};

enum class HealthAction
{
    Reboot, // say why, ask for an orderly reboot, stop feeding reboot-timeout later
    Stop,   // stop feeding at once
    Log,    // only say so
};

struct FeedConfig
{
    std::chrono::seconds interval{10};
    std::chrono::seconds retryTimeout{60};
    std::chrono::seconds testTimeout{60};
    std::chrono::seconds repairTimeout{60};
    std::chrono::seconds rebootTimeout{300};
    std::chrono::seconds shutdownTimeout{600};
    std::chrono::seconds pid1Timeout{30}; // 0: no such check
    std::chrono::seconds resetWindow{3600};
    int pingCount = 3;
    int repairMaximum = 1;
    int maxResets = 3;
    std::string repairBinary; // empty: none
    HealthAction action = HealthAction::Reboot;
    std::optional<std::uint8_t> outputs; // the default for --outputs
    std::vector<CheckSpec> checks;       // in the file's order; pid1-timeout's check last, when on
};

struct ConfigMessage
{
    int line = 0; // 0: the file as a whole
    std::string text;
};

struct ParsedConfig
{
    FeedConfig config;
    std::vector<ConfigMessage> warnings; // keys that mean nothing here, one each
    std::vector<ConfigMessage> errors;   // unknown keys, bad values: the file is not to be used
};

// The outputs as --outputs and the outputs key take them: 0x00..0xFF, or 0..255 in decimal.
bool parseOutputs(std::string_view text, std::uint8_t* outputs);

ParsedConfig parseFeedConfig(std::string_view text);
// A file that does not exist is the defaults; one that cannot be read is an error.
ParsedConfig readFeedConfig(const std::string& path);
// "FILE:LINE: text", or "FILE: text" for line 0.
std::string formatMessage(const std::string& path, const ConfigMessage& message);
// What --check-config prints: every setting that counts and every check, one a line.
std::string describeConfig(const FeedConfig& config);

} // namespace feed
