// SPDX-License-Identifier: MIT

#include "feed/feedconfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Feeds configuration text to the parser, from strings and from real files, and compares
// everything that comes back: the settings, the checks in their order, the errors and the
// warnings. Messages are compared as the finished text of formatMessage() and settings as the dump
// of describeConfig(), so a change of wording fails here just as a change of meaning does.
// One-line cases sit in a table that drives a single parameterised test; rules that span several
// lines, such as order, duplicates and the file a change belongs to, have tests of their own. The
// tests on disk work in a temporary folder made afresh for each of them, and the last two read the
// configuration file that ships with the program.
std::vector<std::string> texts(const std::vector<feed::ConfigMessage>& messages)
{
    std::vector<std::string> result;
    for (const auto& message : messages)
        result.push_back(formatMessage("feed.conf", message));
    return result;
}

// The checks from the file, without the pid1-timeout check every config gets by default.
std::vector<std::string> fileChecks(const feed::FeedConfig& config)
{
    std::vector<std::string> names;
    // The order of config.checks is kept, because the tests compare whole vectors and an order
    // mistake must show.
    for (const auto& check : config.checks)
        if (check.kind != feed::CheckKind::Pid1)
            names.push_back(check.name());
    return names;
}

// Cuts one line out of the dump, without its newline, and gives an empty string when the key is
// not there. The search is not tied to the start of a line; that works because no key in the dump
// is the tail of another one.
std::string describeLine(const feed::FeedConfig& config, const std::string& key)
{
    const std::string text = describeConfig(config);
    const auto start = text.find(key + " = ");
    // The length runs from the key to the next newline. With "interval = 20\nretry-timeout = 60\n"
    // and the key interval, start is 0 and the newline is at 13, which leaves "interval = 20".
    return start == std::string::npos ? "" : text.substr(start, text.find('\n', start) - start);
}

// One row of the table: a single line of a file and what must come of it. A null in sets means
// that the result is not looked at, while a null in warning or error demands that there is none.
struct LineCase
{
    // Written without a newline; the test adds it.
    const char* line;
    // For a good line: one line of describeConfig(), or the names of the checks from the file, ' | ' between.
    const char* sets;
    // The text after the "feed.conf:2: " prefix, which the test puts in front. The same holds for
    // error.
    const char* warning;
    // A row may have both an error and sets. "interval = 5 # seconds" does, and so shows that a
    // refused line leaves the default of 10 in place.
    const char* error;
};

// GoogleTest finds this by the type of its argument when it prints a parameter. Without it a
// failing case would be shown as the raw bytes of the struct, which say nothing about the line.
void PrintTo(const LineCase& lineCase, std::ostream* out)
{
    *out << "'" << lineCase.line << "'";
}

// Needs no set-up; it only ties the parameter type to the test.
class OneLine : public testing::TestWithParam<LineCase>
{
};

// Each row is parsed as a small file of its own, so no row can affect another through a duplicate
// key or an earlier file line.
TEST_P(OneLine, SetsWarnsOrFailsWithItsLineAndReason)
{
    const LineCase& c = GetParam();
    // The line under test is the second, so that its number is not only the first one.
    const feed::ParsedConfig parsed = feed::parseFeedConfig(std::string("# feed.conf\n") + c.line + "\n");
    // Stands for "no messages" below. The full vectors are compared, so a second, unexpected
    // message fails the case as well.
    const std::vector<std::string> none;

    EXPECT_EQ(texts(parsed.errors),
              c.error ? std::vector<std::string>{std::string("feed.conf:2: ") + c.error} : none);
    EXPECT_EQ(texts(parsed.warnings),
              c.warning ? std::vector<std::string>{std::string("feed.conf:2: ") + c.warning} : none);
    if (!c.sets)
        return;
    const std::string sets = c.sets;
    // The form of sets picks the comparison. "interval = 20" contains " = " and is looked up in
    // the dump, while "pidfile /run/sshd.pid" does not and is held against the names of the
    // checks. An empty string also lands in the second branch, where it demands that the line made
    // no check at all.
    if (sets.find(" = ") != std::string::npos) {
        // The part before " = " is the key to look up; the full text is then compared, so extras
        // such as "(off)" count too.
        EXPECT_EQ(describeLine(parsed.config, sets.substr(0, sets.find(" = "))), sets);
    } else {
        std::string names;
        // Joins the names with a separator between them only: "max-load-1 24", "max-load-5 18" and
        // "max-load-15 12" become "max-load-1 24 | max-load-5 18 | max-load-15 12".
        for (const auto& name : fileChecks(parsed.config))
            names += (names.empty() ? "" : " | ") + name;
        EXPECT_EQ(names, sets);
    }
}

// Limits are tried on both sides where the edge matters: outputs accepts 255 and refuses 256,
// shutdown-timeout accepts 86400 and interval refuses 86401. A lone max-load-1 also makes the two
// longer checks, at three quarters and one half of its value: 24 gives 18 and 12, and 2.5 gives
// 1.875 and 1.25. A value of 0 makes none of the three. Strings with twenty digits must be refused
// as out of range and not wrap round to a small number.
const LineCase lineCases[] = {
    // The format: blanks around key and value, comments, the key = value shape.
    {"interval=5", "interval = 5", nullptr, nullptr},
    {" \tinterval   =   20 \r", "interval = 20", nullptr, nullptr},
    {"   # interval = 5", "interval = 10", nullptr, nullptr},
    {"interval = 5 # seconds", "interval = 10", nullptr,
     "interval = 5 # seconds: a comment takes a line of its own ('#' first on the line)"},
    {"interval", nullptr, nullptr, "expected 'key = value', not 'interval'"},
    {"= 5", nullptr, nullptr, "expected 'key = value', not '= 5'"},
    {"Interval = 5", nullptr, nullptr, "unknown key 'Interval'; tolvane-feed.conf(5) lists the keys"},
    {"reboot = yes", nullptr, nullptr, "unknown key 'reboot'; tolvane-feed.conf(5) lists the keys"},
    {"interval = 5\x01", nullptr, nullptr, "the line holds a control character; the file is text"},

    // Times: whole seconds within a day, zero where it means something.
    {"interval = 0", nullptr, nullptr, "interval takes a whole number of seconds from 1 to 86400, not '0'"},
    {"interval = 10s", nullptr, nullptr,
     "interval takes a whole number of seconds from 1 to 86400, not '10s'"},
    {"interval = -1", nullptr, nullptr, "interval takes a whole number of seconds from 1 to 86400, not '-1'"},
    {"interval = 86401", nullptr, nullptr,
     "interval takes a whole number of seconds from 1 to 86400, not '86401'"},
    {"interval = 99999999999999999999", nullptr, nullptr,
     "interval takes a whole number of seconds from 1 to 86400, not '99999999999999999999'"},
    {"interval =", nullptr, nullptr, "interval takes a whole number of seconds from 1 to 86400, not ''"},
    {"retry-timeout = 0", "retry-timeout = 0", nullptr, nullptr},
    {"test-timeout = 0", nullptr, nullptr,
     "test-timeout takes a whole number of seconds from 1 to 86400, not '0'"},
    {"repair-timeout = 30", "repair-timeout = 30", nullptr, nullptr},
    {"reboot-timeout = 0", "reboot-timeout = 0", nullptr, nullptr},
    {"shutdown-timeout = 86400", "shutdown-timeout = 86400", nullptr, nullptr},
    {"reset-window = 604800", "reset-window = 604800", nullptr, nullptr},
    {"reset-window = 0", nullptr, nullptr,
     "reset-window takes a whole number of seconds from 1 to 604800, not '0'"},
    {"pid1-timeout = 0", "pid1-timeout = 0 (off)", nullptr, nullptr},

    // Counts.
    {"ping-count = 1", "ping-count = 1", nullptr, nullptr},
    {"ping-count = 0", nullptr, nullptr, "ping-count takes a whole number from 1 to 100, not '0'"},
    {"repair-maximum = 0", "repair-maximum = 0", nullptr, nullptr},
    {"max-resets = 0", nullptr, nullptr, "max-resets takes a whole number from 1 to 1000, not '0'"},
    {"max-resets = 2.5", nullptr, nullptr, "max-resets takes a whole number from 1 to 1000, not '2.5'"},

    // Words and values of their own.
    {"action = stop", "action = stop", nullptr, nullptr},
    {"action = log", "action = log", nullptr, nullptr},
    {"action = Reboot", nullptr, nullptr, "action takes reboot, stop or log, not 'Reboot'"},
    {"outputs = 0x5a", "outputs = 0x5A", nullptr, nullptr},
    {"outputs = 255", "outputs = 0xFF", nullptr, nullptr},
    {"outputs = 0x100", nullptr, nullptr, "outputs takes 0x00 to 0xFF, or 0 to 255, not '0x100'"},
    {"outputs = 256", nullptr, nullptr, "outputs takes 0x00 to 0xFF, or 0 to 255, not '256'"},
    {"outputs = 0x", nullptr, nullptr, "outputs takes 0x00 to 0xFF, or 0 to 255, not '0x'"},
    {"repair-binary = /usr/sbin/repair", "repair-binary = /usr/sbin/repair", nullptr, nullptr},
    {"repair-binary = repair", nullptr, nullptr, "repair-binary takes an absolute path, not 'repair'"},

    // Checks taken from watchdog.conf, with its names and meaning.
    {"pidfile = /run/sshd.pid", "pidfile /run/sshd.pid", nullptr, nullptr},
    {"pidfile = sshd.pid", nullptr, nullptr, "pidfile takes an absolute path, not 'sshd.pid'"},
    {"pidfile =", "", nullptr, nullptr},
    {"file = /var/log/syslog", "file /var/log/syslog", nullptr, nullptr},
    {"test-binary = /usr/local/bin/my test", "test-binary /usr/local/bin/my test", nullptr, nullptr},
    {"max-load-1 = 24", "max-load-1 24 | max-load-5 18 | max-load-15 12", nullptr, nullptr},
    {"max-load-1 = 2.5", "max-load-1 2.5 | max-load-5 1.875 | max-load-15 1.25", nullptr, nullptr},
    {"max-load-1 = 0", "", nullptr, nullptr},
    {"max-load-1 = high", nullptr, nullptr,
     "max-load-1 takes a load average from 0 (no check) to 100000, not 'high'"},
    {"max-load-5 = inf", nullptr, nullptr,
     "max-load-5 takes a load average from 0 (no check) to 100000, not 'inf'"},
    {"max-load-15 = 1e3", nullptr, nullptr,
     "max-load-15 takes a load average from 0 (no check) to 100000, not '1e3'"},
    {"max-load-15 = 6", "max-load-15 6", nullptr, nullptr},
    {"min-memory = 2560", "min-memory 2560", nullptr, nullptr},
    {"min-memory = 10.5", nullptr, nullptr,
     "min-memory takes a whole number of pages, 0 for no check, not '10.5'"},
    {"temperature-sensor = /sys/class/hwmon/hwmon0/temp1_input",
     "temperature-sensor /sys/class/hwmon/hwmon0/temp1_input max-temperature 90", nullptr, nullptr},
    {"max-temperature = 0", nullptr, nullptr,
     "max-temperature takes degrees Celsius above 0, up to 200, not '0'"},
    {"interface = eth0", "interface eth0", nullptr, nullptr},
    {"interface = enp0s31f6abcdefgh", nullptr, nullptr,
     "interface takes a network interface name of 1 to 15 characters without '/', ':' or blanks, not "
     "'enp0s31f6abcdefgh'"},
    {"interface = eth0:1", nullptr, nullptr,
     "interface takes a network interface name of 1 to 15 characters without '/', ':' or blanks, not "
     "'eth0:1'"},
    {"ping = 192.168.1.1", "ping 192.168.1.1", nullptr, nullptr},
    {"ping = fe80::1", "ping fe80::1", nullptr, nullptr},
    {"ping = 192.168.1", nullptr, nullptr,
     "ping takes an IPv4 or IPv6 address (no host name), not '192.168.1'"},
    {"ping = router.lan", nullptr, nullptr,
     "ping takes an IPv4 or IPv6 address (no host name), not 'router.lan'"},

    // Checks of our own.
    {"unit = sshd.service", "unit sshd.service", nullptr, nullptr},
    {"unit = getty@tty1.service", "unit getty@tty1.service", nullptr, nullptr},
    {"unit = sshd", nullptr, nullptr, "unit takes a systemd unit name such as sshd.service, not 'sshd'"},
    {"unit = getty@.service", nullptr, nullptr,
     "unit takes a systemd unit name such as sshd.service, not 'getty@.service'"},
    {"unit = my unit.service", nullptr, nullptr,
     "unit takes a systemd unit name such as sshd.service, not 'my unit.service'"},
    {"writable = /var/lib/tolvane", "writable /var/lib/tolvane", nullptr, nullptr},
    {"writable = var", nullptr, nullptr, "writable takes an absolute path, not 'var'"},
    {"memory-pressure = 40", "memory-pressure 40", nullptr, nullptr},
    {"memory-pressure = 100.5", nullptr, nullptr,
     "memory-pressure takes a percentage from 0 (no check) to 100, not '100.5'"},
    {"tcp = db.example.org:5432", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not 'db.example.org:5432'"},
    {"tcp = 10.0.0.2:22", "tcp 10.0.0.2:22", nullptr, nullptr},
    {"tcp = [::1]:22", "tcp [::1]:22", nullptr, nullptr},
    {"tcp = ::1:22", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not '::1:22'"},
    {"tcp = [::g]:22", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not '[::g]:22'"},
    {"tcp = host:0", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not 'host:0'"},
    {"tcp = host:65536", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not 'host:65536'"},
    {"tcp = host", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not 'host'"},
    {"tcp = -bad-.org:80", nullptr, nullptr,
     "tcp takes ADDRESS:PORT with a port from 1 to 65535 (an IPv4 address, or IPv6 in brackets, as [::1]:22; "
     "no host "
     "name), not '-bad-.org:80'"},

    // The watchdog daemon's keys that mean nothing here: read, and said so, even with a comment after them.
    {"watchdog-device = /dev/watchdog", "",
     "watchdog-device means nothing to tolvane-feed; the line is ignored", nullptr},
    {"realtime = yes # lock", "", "realtime means nothing to tolvane-feed; the line is ignored", nullptr},
    {"test-directory = /etc/watchdog.d", "",
     "test-directory means nothing to tolvane-feed; the line is ignored", nullptr},
};

// Makes one test per row, named by its index. A row put in the middle therefore renumbers those
// after it, which matters to anyone who runs a case by its number.
INSTANTIATE_TEST_SUITE_P(FeedConfig, OneLine, testing::ValuesIn(lineCases));

// Pins down every default in one place. Other tests compare with a parse of the empty string
// instead of repeating this list.
TEST(FeedConfig, AFileWithoutSettingsGivesTheDefaults)
{
    // Three kinds of line that must count for nothing: a comment, an empty line and one of blanks
    // only.
    const feed::ParsedConfig parsed = feed::parseFeedConfig("# nothing but a comment\n\n   \n");
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_TRUE(parsed.warnings.empty());
    // Compared as one text, so the order of the lines and the notes in brackets are fixed too. A
    // new setting or a changed default has to be entered here.
    EXPECT_EQ(describeConfig(parsed.config), "interval = 10\n"
                                             "retry-timeout = 60\n"
                                             "test-timeout = 60\n"
                                             "action = reboot\n"
                                             "reboot-timeout = 300\n"
                                             "shutdown-timeout = 600\n"
                                             "pid1-timeout = 30\n"
                                             "max-resets = 3\n"
                                             "reset-window = 3600\n"
                                             "repair-binary = none\n"
                                             "repair-timeout = 60\n"
                                             "repair-maximum = 1\n"
                                             "ping-count = 3\n"
                                             "outputs = 0x00 (not set)\n"
                                             "check = pid1-timeout 30\n");
    // The dump prints 0x00 along with "not set"; this looks at the field itself, which must
    // convert to false.
    EXPECT_FALSE(parsed.config.outputs);
    // Fatal on purpose, since the lines below index the first element.
    ASSERT_EQ(parsed.config.checks.size(), 1u);
    EXPECT_EQ(parsed.config.checks[0].kind, feed::CheckKind::Pid1);
    EXPECT_EQ(parsed.config.checks[0].limit, 30);
    EXPECT_EQ(parsed.config.checks[0].line, 0);
}

// Keys of different kinds are mixed here so that grouping the checks by kind, or sorting them by
// name, would fail.
TEST(FeedConfig, ChecksKeepTheFilesOrderAndPid1ComesLast)
{
    // pid1-timeout comes first in the text because its check has to end up last all the same.
    const feed::ParsedConfig parsed = feed::parseFeedConfig("pid1-timeout = 45\n"
                                                            "pidfile = /run/a.pid\n"
                                                            "ping = 10.0.0.1\n"
                                                            "pidfile = /run/b.pid\n"
                                                            "ping = 10.0.0.2\n"
                                                            "max-load-5 = 9\n"
                                                            "max-load-1 = 12\n");
    // The message is built only when the assertion fails, and then errors has at least one
    // element, so taking [0] is within bounds.
    ASSERT_TRUE(parsed.errors.empty()) << texts(parsed.errors)[0];
    std::vector<std::string> names;
    std::vector<int> lines;
    // Both vectors are filled in the same pass and so match index for index.
    for (const auto& check : parsed.config.checks) {
        names.push_back(check.name());
        lines.push_back(check.line);
    }
    // max-load-5 given, so only max-load-15 follows from max-load-1, and from its line.
    EXPECT_EQ(names, (std::vector<std::string>{"pidfile /run/a.pid", "ping 10.0.0.1", "pidfile /run/b.pid",
                                               "ping 10.0.0.2", "max-load-5 9", "max-load-1 12",
                                               "max-load-15 6", "pid1-timeout 45"}));
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 5, 6, 7, 7, 1}));
    // The setting is kept as a duration in the config besides being the limit of the check, and
    // both must agree.
    EXPECT_EQ(parsed.config.pid1Timeout, 45s);
}

// A change line carries no path, so the only thing that ties it to a file is its position.
TEST(FeedConfig, ChangeBelongsToTheLatestFileLine)
{
    // The interval line between /var/log/b and its change must not break the tie. Setting
    // pid1-timeout to 0 removes the default check, which leaves the three files alone in the list.
    const feed::ParsedConfig parsed = feed::parseFeedConfig("file = /var/log/a\n"
                                                            "file = /var/log/b\n"
                                                            "interval = 5\n"
                                                            "change = 300\n"
                                                            "file = /var/log/c\n"
                                                            "pid1-timeout = 0\n");
    ASSERT_TRUE(parsed.errors.empty()) << texts(parsed.errors)[0];
    EXPECT_EQ(fileChecks(parsed.config),
              (std::vector<std::string>{"file /var/log/a", "file /var/log/b change 300", "file /var/log/c"}));
    // Counts the full list, not the filtered one, so it also shows that no pid1 check was added.
    ASSERT_EQ(parsed.config.checks.size(), 3u);
    EXPECT_EQ(parsed.config.checks[1].change, 300s);
    // A change does not carry over to the files that follow it.
    EXPECT_FALSE(parsed.config.checks[2].change);
}

// Covers each way a change line can go wrong, and that one mistake is not reported twice.
TEST(FeedConfig, ChangeWithoutAFileOrTwiceForOneIsAnError)
{
    const feed::ParsedConfig parsed =
        feed::parseFeedConfig("change = 60\n"
                              "file = /var/log/a\n"
                              "change = 60\n"
                              "change = 120\n"
                              "file = relative\n"
                              "change = 30\n" // the bad file's, not /var/log/a's
                              "file = /var/log/b\n"
                              "change = never\n");
    EXPECT_EQ(texts(parsed.errors),
              (std::vector<std::string>{
                  "feed.conf:1: change belongs to a file line, and there is none before it",
                  "feed.conf:4: change for the file on line 2 is set twice (first on line 3); give it once",
                  "feed.conf:5: file takes an absolute path, not 'relative'",
                  "feed.conf:8: change takes a whole number of seconds from 1 to 86400, not 'never'"}));
    // The first value stays when a second one is refused, hence 60 and not 120. The refused
    // "never" leaves /var/log/b as a plain check that the file exists.
    EXPECT_EQ(fileChecks(parsed.config),
              (std::vector<std::string>{"file /var/log/a change 60", "file /var/log/b"}));
}

// One limit serves all sensors, unlike change, which belongs to a single file.
TEST(FeedConfig, MaxTemperatureAppliesToEverySensorWhereverItIs)
{
    // A sensor stands on each side of the limit. Filling in the limit as each sensor line is read
    // would leave /sys/t1 with the default of 90.
    const feed::ParsedConfig parsed = feed::parseFeedConfig("temperature-sensor = /sys/t1\n"
                                                            "max-temperature = 75.5\n"
                                                            "temperature-sensor = /sys/t2\n");
    ASSERT_TRUE(parsed.errors.empty()) << texts(parsed.errors)[0];
    EXPECT_EQ(fileChecks(parsed.config),
              (std::vector<std::string>{"temperature-sensor /sys/t1 max-temperature 75.5",
                                        "temperature-sensor /sys/t2 max-temperature 75.5"}));
}

// Reading goes on after a bad line, so that a user sees all mistakes of a file at once.
TEST(FeedConfig, EveryErrorOfAFileIsReportedAndASettingGivenTwiceIsOne)
{
    const feed::ParsedConfig parsed = feed::parseFeedConfig("interval = 5\n"
                                                            "bogus = 1\n"
                                                            "verbose = 1\n"
                                                            "interval = 6\n"
                                                            "max-load-1 = 8\n"
                                                            "ping = nowhere\n"
                                                            "max-load-1 = 8\n"
                                                            "log-dir = /var/log/watchdog\n"
                                                            "action = halt");
    // max-load-1 is given twice with the same value and is still an error; the repetition counts,
    // not a difference. The two ignored keys do not show up here.
    EXPECT_EQ(
        texts(parsed.errors),
        (std::vector<std::string>{"feed.conf:2: unknown key 'bogus'; tolvane-feed.conf(5) lists the keys",
                                  "feed.conf:4: interval is set twice (first on line 1); give it once",
                                  "feed.conf:6: ping takes an IPv4 or IPv6 address (no host name), not "
                                  "'nowhere'",
                                  "feed.conf:7: max-load-1 is set twice (first on line 5); give it once",
                                  "feed.conf:9: action takes reboot, stop or log, not 'halt'"}));
    // Warnings have a list of their own, so a caller can tell a file that is wrong from one that
    // merely has lines without effect.
    EXPECT_EQ(texts(parsed.warnings),
              (std::vector<std::string>{
                  "feed.conf:3: verbose means nothing to tolvane-feed; the line is ignored",
                  "feed.conf:8: log-dir means nothing to tolvane-feed; the line is ignored"}));
    // The first of two values holds, and it is kept even though the file has errors.
    EXPECT_EQ(parsed.config.interval, 5s);
}

// Gives each test a new folder of its own, for what only real files can show: absence, read errors
// and size.
class ConfigFile : public testing::Test
{
protected:
    void SetUp() override
    {
        // An array and not a pointer to the literal, because mkdtemp() writes the final name over
        // the X characters.
        char folder[] = "/tmp/feedconfig_test.XXXXXX";
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
        // folder name.
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    // Removes the folder with all that the test wrote in it.
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    // Creates or replaces a file in the folder and returns its full path, ready to be passed on to
    // the reader.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = m_folder + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the caller opens the path.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Has no slash at its end. Tests also use it directly, as a path that exists but is not a
    // file.
    std::string m_folder;
};

TEST_F(ConfigFile, IsReadWithItsLines)
{
    // The bad ping is on the second line, to show that line numbers survive the way through a
    // file.
    const feed::ParsedConfig parsed = feed::readFeedConfig(write("feed.conf", "interval = 7\nping = x\n"));
    EXPECT_EQ(parsed.config.interval, 7s);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].line, 2);
}

// Having no configuration is a normal state, with neither an error nor a warning.
TEST_F(ConfigFile, AMissingFileIsTheDefaults)
{
    // The folder is missing as well as the file, and that makes no difference.
    const feed::ParsedConfig parsed = feed::readFeedConfig(m_folder + "/absent/feed.conf");
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_TRUE(parsed.warnings.empty());
    EXPECT_EQ(describeConfig(parsed.config), describeConfig(feed::parseFeedConfig("").config));
}

// The counterpart of the missing file: where something is in the way, silently using the defaults
// would hide it.
TEST_F(ConfigFile, OneThatCannotBeReadIsAnErrorNamingTheFileAndWhy)
{
    // An ordinary file, used below as if it were a folder, which makes opening a path beneath it
    // fail with "Not a directory".
    const std::string notAFolder = write("plain", "");
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {m_folder, "Is a directory"}, {notAFolder + "/feed.conf", "Not a directory"}}) {
        const feed::ParsedConfig parsed = feed::readFeedConfig(path);
        ASSERT_EQ(parsed.errors.size(), 1u) << path;
        // Such a message belongs to the file as a whole, so the path is followed directly by the
        // text, without a line number.
        EXPECT_EQ(formatMessage(path, parsed.errors[0]), path + ": cannot be read: " + reason);
    }
}

TEST_F(ConfigFile, OneTooLargeIsRefused)
{
    // One byte over the limit: 1 << 20 is 1048576, so this writes 1048577. The content is a single
    // long comment, which leaves the size as the only possible ground for an error.
    const std::string path = write("huge.conf", std::string((1 << 20) + 1, '#'));
    const feed::ParsedConfig parsed = feed::readFeedConfig(path);
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].text, "is larger than 1 MiB; a feed.conf is a few lines of text");
    // Exactly the limit still reads.
    EXPECT_TRUE(feed::readFeedConfig(write("full.conf", std::string(1 << 20, '#'))).errors.empty());
}

TEST(ShippedFile, ReadsWithoutErrorOrWarningAndChecksOnlyPid1)
{
    const feed::ParsedConfig parsed = feed::readFeedConfig(TOLVANE_FEED_CONF);
    EXPECT_EQ(texts(parsed.errors), std::vector<std::string>{});
    EXPECT_EQ(texts(parsed.warnings), std::vector<std::string>{});
    // The same dump as for empty text means that the shipped file changes no default as it stands.
    EXPECT_EQ(describeConfig(parsed.config), describeConfig(feed::parseFeedConfig("").config));
}

// Keeps the commented-out examples in step with the parser: a renamed key or a narrower range
// fails here.
TEST(ShippedFile, ItsExamplesReadWhenUncommented)
{
    std::ifstream file(TOLVANE_FEED_CONF);
    std::string uncommented, line;
    int examples = 0;
    // An example is "#key = value" with nothing between the sign and the key. In "#interval = 10"
    // the first blank is at index 9 and the line is taken; in "# so a = b" it is at index 1 and
    // the line is passed over as prose.
    while (std::getline(file, line))
        if (line.rfind("#", 0) == 0 && line.find(" = ") != std::string::npos && line.find(' ') > 1) {
            // Drops the comment sign and puts back the newline that getline() removed.
            uncommented += line.substr(1) + "\n";
            ++examples;
        }
    // Without a single example the parse below would succeed on empty text and prove nothing.
    ASSERT_GT(examples, 0);
    const feed::ParsedConfig parsed = feed::parseFeedConfig(uncommented);
    // Written "#key = value", each setting once: uncommented, they make a file that reads.
    EXPECT_EQ(texts(parsed.errors), std::vector<std::string>{});
}

} // namespace
