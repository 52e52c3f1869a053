// SPDX-License-Identifier: MIT

#include "tests/support/childprocess.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The tests run the built program as a child process and judge it by its exit status, its two
// output streams and the files it leaves behind. SetUp prepares the environment in the test
// process before run() starts the child, and run() gathers the results in an Outcome. For the
// autostart tests, entryKeys() and validate() then examine the desktop entry at entryPath(), while
// query() asks the program itself whether autostart is on. A test that needs other folders changes
// the environment before its next run.
struct Outcome
{
    // Stays -1 when run() gives up waiting, a value that matches no expected exit status.
    int status = -1;
    std::string out;
    std::string err;
};

// Key to value of the main group's lines.
std::map<std::string, std::string> entryKeys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // A line with an equals sign is not empty, so line[0] exists. Group headers without one
        // are skipped, only the first equals sign splits the line, and a repeated key keeps its
        // last value.
        if (equals != std::string::npos && line[0] != '#')
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// desktop-file-validate's complaints; empty when the entry is valid.
std::string validate(const std::string& path)
{
    // The path is put between single quotes for the shell, so it must not contain one itself.
    const auto [output, status] = testsupport::runCommand("desktop-file-validate '" + path + "' 2>&1");
    // Any output counts as a complaint, even with exit status 0, so mere warnings fail a test too.
    return status == 0 && output.empty() ? std::string() : output + "exit " + std::to_string(status);
}

// Each test gets no display at all (a start of the window aborts rather than passing unseen), a private
// runtime directory (where the single-instance lock would be) and private configuration folders.
class CommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // Set again for each test, because one of them changes XDG_CONFIG_HOME in this same
        // process.
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", systemDirs.c_str(), 1);
    }

    // Runs program to its end, its output in files of the runtime directory.
    Outcome run(const std::vector<std::string>& arguments, const std::string& program = TOLVANE_PROGRAM)
    {
        const std::string out = runtime.path() + "/out";
        const std::string err = runtime.path() + "/err";
        testsupport::ChildProcess child(program, arguments, {},
                                        testsupport::ChildProcess::OutputFiles{out, err});
        Outcome outcome;
        const std::optional<int> status = child.waitForExit(20s);
        // No status means the time ran out. The failure is recorded without stopping the test, and
        // the caller gets an Outcome with status -1 and empty texts.
        if (!status) {
            ADD_FAILURE() << "still running after 20 s";
            return outcome;
        }
        outcome.status = *status;
        // Read only after the child has ended, so the files hold all it wrote.
        outcome.out = testsupport::readText(out);
        outcome.err = testsupport::readText(err);
        return outcome;
    }

    std::string entryPath() const { return config + "/autostart/org.tolvane.Tolvane.desktop"; }
    std::string query() { return run({"--autostart"}).out; }

    // Must stay ahead of the strings below, whose initialisers call runtime.path().
    testsupport::TempRuntimeDir runtime;
    const std::string config = runtime.path() + "/config"; // made by the program
    const std::string systemDirs = runtime.path() + "/xdg";
    // Links are resolved here because the entry is expected to name the program by its canonical
    // path.
    const std::string canonicalProgram = fs::canonical(TOLVANE_PROGRAM).string();
};

TEST_F(CommandLine, OptionsAnswerWithoutADisplayAndWithoutTheLock)
{
    const std::string version = "tolvane " TOLVANE_VERSION "\n";
    const struct
    {
        std::vector<std::string> arguments;
        int status;
        std::string out;   // exact, or a part of it for help
        std::string error; // a part of standard error; empty: none at all
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"-v"}, 0, version, ""},
        {{"-platform", "offscreen", "--version"}, 0, version, ""}, // Qt's own options pass
        {{"--help"}, 0, "Usage: tolvane [options]", ""}, // by its name, not the path it was started with
        {{"--help"}, 0, "See tolvane(1)", ""},
        {{"-h", "--autostart", "on"}, 0, "--version", ""}, // help wins and changes nothing
        {{"--bogus"}, 2, "", "bogus"},
        {{"--version=2"}, 2, "", "--version"},
        {{"--autostart", "maybe"}, 2, "", "maybe"},
        {{"--autostart", "on", "off"}, 2, "", "on off"},
        {{"on"}, 2, "", "unexpected argument 'on'"},
    };
    for (const auto& c : cases) {
        const std::string line = ::testing::PrintToString(c.arguments);
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << line << outcome.err;
        // Help is matched by a part of its text, all other standard output exactly.
        if (c.arguments[0] == "--help" || c.arguments[0] == "-h")
            EXPECT_NE(outcome.out.find(c.out), std::string::npos) << line << outcome.out;
        else
            EXPECT_EQ(outcome.out, c.out) << line;
        // An empty error demands a silent standard error, not just any text.
        if (c.error.empty())
            EXPECT_EQ(outcome.err, "") << line;
        else
            EXPECT_NE(outcome.err.find(c.error), std::string::npos) << line << outcome.err;
    }
    // Checked after all the cases, so neither the rejected autostart arguments nor the "on" given
    // along with -h may have created anything.
    EXPECT_FALSE(fs::exists(runtime.path() + "/STARTMutex.lock"));
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(CommandLine, AutostartOnWritesTheInstalledEntryForThisProgramAndOffRemovesIt)
{
    EXPECT_EQ(query(), "off\n");
    const Outcome on = run({"--autostart", "on"});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out + on.err, "");

    struct stat st;
    // lstat does not follow links, so a link to a regular file would fail the next check.
    ASSERT_EQ(lstat(entryPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    for (const std::string& dir : {config, config + "/autostart"}) {
        // The program had to make both folders itself; the mask leaves only the permission bits,
        // which must give access to the owner alone.
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_EQ(validate(entryPath()), "");
    // Not const, since operator[] adds a missing key with an empty value. A missing key therefore
    // fails the comparisons below, and a missing delay becomes 0.
    auto written = entryKeys(testsupport::readText(entryPath()));
    EXPECT_EQ(written["Exec"], canonicalProgram);
    EXPECT_EQ(written["TryExec"], canonicalProgram);
    EXPECT_GT(std::atoi(written["X-GNOME-Autostart-Delay"].c_str()), 0);
    EXPECT_EQ(written["X-KDE-autostart-after"], "panel");
    // count() is used because operator[] would add the key it asks about.
    EXPECT_EQ(written.count("Hidden"), 0u);
    // Apart from the two program paths, each key of the installed entry must arrive unchanged.
    for (const auto& [key, value] : entryKeys(testsupport::readText(TOLVANE_DESKTOP_ENTRY))) {
        if (key != "Exec" && key != "TryExec")
            EXPECT_EQ(written[key], value) << key;
    }
    EXPECT_EQ(query(), "on\n");

    // Again, in the attached form: the entry is replaced in place, and no temporary file stays.
    EXPECT_EQ(run({"--autostart=on"}).status, 0);
    // A distance of 1 means the folder holds the entry and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(config + "/autostart"), fs::directory_iterator()), 1);

    EXPECT_EQ(run({"--autostart", "off"}).status, 0);
    EXPECT_FALSE(fs::exists(entryPath()));
    EXPECT_EQ(query(), "off\n");
    // Turning it off when it is already off succeeds as well.
    EXPECT_EQ(run({"--autostart", "off"}).status, 0);
    EXPECT_FALSE(fs::exists(runtime.path() + "/STARTMutex.lock"));
}

TEST_F(CommandLine, AutostartNeverWritesOrRemovesThroughALinkAtTheEntrysPath)
{
    fs::create_directories(config + "/autostart");
    // The link's target does not exist, so writing through the link would create it and give the
    // mistake away.
    const std::string created = runtime.path() + "/created-through-link";
    fs::create_symlink(created, entryPath());
    ASSERT_EQ(run({"--autostart", "on"}).status, 0);
    EXPECT_FALSE(fs::exists(created));
    EXPECT_FALSE(fs::is_symlink(entryPath()));
    EXPECT_EQ(validate(entryPath()), "");

    const std::string victim = runtime.path() + "/victim";
    std::ofstream(victim) << "precious\n";
    // The entry from the previous run has to go first, since create_symlink fails on an existing
    // path.
    fs::remove(entryPath());
    fs::create_symlink(victim, entryPath());
    ASSERT_EQ(run({"--autostart", "on"}).status, 0);
    EXPECT_EQ(testsupport::readText(victim), "precious\n");
    fs::remove(entryPath());
    fs::create_symlink(victim, entryPath());
    ASSERT_EQ(run({"--autostart", "off"}).status, 0);
    // symlink_status looks at the link itself, so this proves that the link is gone while its
    // target below remains.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entryPath())));
    EXPECT_EQ(testsupport::readText(victim), "precious\n");
}

TEST_F(CommandLine, AutostartFindsTheConfigurationFolderAndReportsWhatItCannotWrite)
{
    const std::string home = runtime.path() + "/home";
    fs::create_directory(home);
    setenv("HOME", home.c_str(), 1);
    // Unset or relative, XDG_CONFIG_HOME falls back to ~/.config.
    for (const char* value : {static_cast<const char*>(nullptr), "relative/config"}) {
        if (value)
            setenv("XDG_CONFIG_HOME", value, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(run({"--autostart", "on"}).status, 0);
        EXPECT_TRUE(fs::is_regular_file(home + "/.config/autostart/org.tolvane.Tolvane.desktop"));
        EXPECT_EQ(query(), "on\n");
        // Leaves no entry behind, so the second pass cannot succeed on the file written by the
        // first.
        EXPECT_EQ(run({"--autostart", "off"}).status, 0);
        EXPECT_EQ(query(), "off\n");
    }

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // program runs. A regular file as the configuration folder leaves nowhere to create the
    // autostart folder.
    std::ofstream(runtime.path() + "/a-file") << "not a folder\n";
    setenv("XDG_CONFIG_HOME", (runtime.path() + "/a-file").c_str(), 1);
    const Outcome failed = run({"--autostart", "on"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("a-file"), std::string::npos) << failed.err;
}

TEST_F(CommandLine, AutostartExecQuotesAPathWithReservedCharacters)
{
    // Holds a space, a dollar and a percent sign. In the Exec line of the file, a b$c%d must
    // become a b\\$c%%d, with two backslashes and a doubled percent sign, inside double quotes.
    const std::string dir = fs::canonical(runtime.path()).string() + "/a b$c%d";
    fs::create_directory(dir);
    fs::copy_file(TOLVANE_PROGRAM, dir + "/tolvane");
    // The copy has to be the one that runs, because the entry names the program that wrote it.
    ASSERT_EQ(run({"--autostart", "on"}, dir + "/tolvane").status, 0);
    EXPECT_EQ(validate(entryPath()), "");
    auto written = entryKeys(testsupport::readText(entryPath()));
    // Quoted for the reserved space and dollar ($ escaped, and that backslash escaped as a string's).
    EXPECT_EQ(written["Exec"], "\"" + fs::canonical(runtime.path()).string() + "/a b\\\\$c%%d/tolvane\"");
    // TryExec takes the plain path, with no quotes and a single percent sign.
    EXPECT_EQ(written["TryExec"], dir + "/tolvane");
}

TEST_F(CommandLine, OffHidesASystemWideEntryThatWouldStillStartTheProgram)
{
    fs::create_directories(systemDirs + "/autostart");
    const std::string systemEntry = systemDirs + "/autostart/org.tolvane.Tolvane.desktop";
    fs::copy_file(TOLVANE_DESKTOP_ENTRY, systemEntry);
    // The user has no entry yet, so the system-wide one alone makes the answer "on".
    EXPECT_EQ(query(), "on\n");

    EXPECT_EQ(run({"--autostart", "off"}).status, 0);
    // Removing the user's entry would not be enough here, so off writes one with Hidden=true that
    // overrides the system-wide entry of the same name.
    EXPECT_EQ(entryKeys(testsupport::readText(entryPath()))["Hidden"], "true");
    EXPECT_EQ(validate(entryPath()), "");
    EXPECT_EQ(query(), "off\n");

    EXPECT_EQ(run({"--autostart", "on"}).status, 0);
    // The hiding entry is replaced by a normal one, not merely edited around: the key itself must
    // be gone.
    EXPECT_EQ(entryKeys(testsupport::readText(entryPath())).count("Hidden"), 0u);
    EXPECT_EQ(query(), "on\n");

    // A hidden system-wide entry starts nothing, and then off leaves no entry of the user's.
    std::ofstream(systemEntry, std::ios::app) << "Hidden=true\n";
    // The user's entry from the last "on" is still there and would start the program, so it must
    // be removed; with the system-wide one hidden, no hiding entry is needed in its place.
    EXPECT_EQ(run({"--autostart", "off"}).status, 0);
    EXPECT_FALSE(fs::exists(entryPath()));
    EXPECT_EQ(query(), "off\n");
}

} // namespace
