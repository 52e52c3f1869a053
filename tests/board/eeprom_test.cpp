// SPDX-License-Identifier: MIT

#include "board/eeprom.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using board::Settings;

// Gives each test a directory of its own. file() only builds a path in it; whether anything stands
// there is up to the test.
class Eeprom : public ::testing::Test
{
protected:
    std::string file(const std::string& name) const { return m_dir.path() + "/" + name; }
    // Opening truncates, so rewriting a name leaves nothing of the earlier text, and the temporary
    // stream is closed at the end of the statement, before a load can look at the file.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    testsupport::TempRuntimeDir m_dir;
};

TEST_F(Eeprom, SavedSettingsLoadBackAndTheFileIsReplacedWhole)
{
    const std::string path = file("state/tolvane-board/board0.eeprom"); // directories made on the way
    // 0x7E is neither 00 nor FF: option bytes have to come back as they were stored, not reduced
    // to on or off.
    const Settings settings{1234, 600000, 0xFF, 0x00, 0x7E};
    std::string error;
    ASSERT_TRUE(board::saveSettings(path, settings, &error)) << error;
    // The second save finds the file of the first in place, so replacing is tried as well as
    // creating.
    ASSERT_TRUE(board::saveSettings(path, settings, &error)) << error;
    // The old text shows that a load without trouble empties problem and does not merely leave it
    // alone.
    std::string problem = "stale";
    EXPECT_EQ(board::loadSettings(path, &problem), settings);
    EXPECT_EQ(problem, "");
    const auto directory = std::filesystem::path(path).parent_path();
    // One entry means that the directory holds the settings file and nothing left over from
    // writing it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1) << "temporary files left";
}

TEST_F(Eeprom, MissingFileGivesFactoryDefaultsQuietly)
{
    std::string problem;
    const Settings settings = board::loadSettings(file("none.eeprom"), &problem);
    // A board never saved before is no error: 10 s for the watchdog, 120 s after power-up, the
    // three options off.
    EXPECT_EQ(settings, (Settings{10000, 120000, 0, 0, 0}));
    EXPECT_EQ(problem, "");
}

TEST_F(Eeprom, DamagedFileGivesDefaultsWithAReason)
{
    // The timeouts and the first option differ from the defaults, so a load that kept the good
    // lines of a damaged file would not equal Settings{}.
    const std::string good = board::formatSettings({1000, 60000, 0xFF, 0, 0});
    // Works on a copy of good. The text looked for must occur in it, since replace throws when
    // given the npos of a failed find.
    auto replace = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        return text.replace(text.find(from), from.size(), to);
    };
    // 65536 is 2^16 and 4294967296 is 2^32, the first values too large for 16 and 32 bits; 0x1FF
    // needs a ninth bit. 255 equals 0xFF but is refused for its notation, as " 1000" is for its
    // blank.
    const struct
    {
        // A std::string because one case begins with a zero byte: it needs its length of 3 given,
        // or it would be the empty case again.
        std::string text;
        // A piece of the expected message, so the rest of the wording may change.
        std::string reason;
    } cases[] = {
        {"", "first line"},
        {std::string("\x00\x01\x02", 3), "first line"},
        {replace("eeprom=1", "eeprom=2"), "first line"},
        {replace("timeout=1000", "timeout=65536"), "bad value"},
        {replace("timeout=1000", "timeout=-1"), "bad value"},
        {replace("timeout=1000", "timeout= 1000"), "bad value"},
        {replace("powerup=60000", "powerup=4294967296"), "bad value"},
        {replace("start-on-launch=0xFF", "start-on-launch=0x1FF"), "bad value"},
        {replace("start-on-launch=0xFF", "start-on-launch=255"), "bad value"},
        {replace("timeout=1000\n", ""), "'timeout' is missing"},
        {good + "timeout=1000\n", "given twice"},
        {good + "colour=blue\n", "unknown key"},
        {good + "junk\n", "no key=value"},
        {good + std::string(5000, '\n'), "larger"},
    };
    for (const auto& c : cases) {
        const std::string path = file("damaged.eeprom");
        write(path, c.text);
        std::string problem;
        EXPECT_EQ(board::loadSettings(path, &problem), Settings{}) << c.text;
        EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
    }
    std::string problem;
    EXPECT_EQ(board::loadSettings(m_dir.path(), &problem), Settings{}); // a directory
    EXPECT_NE(problem, "");
}

TEST_F(Eeprom, SaveFailsWithAReasonWhenTheDirectoryCannotBeMade)
{
    // With a file where a directory is needed, the save fails whatever rights the user has; taking
    // away permissions would not stop root.
    write(file("plain"), "a file, not a directory");
    std::string error;
    EXPECT_FALSE(board::saveSettings(file("plain/board0.eeprom"), {}, &error));
    EXPECT_NE(error.find("plain"), std::string::npos) << error;
}

TEST_F(Eeprom, WhatIsNotARegularFileIsNeitherReadNorReplaced)
{
    const Settings stored{1234, 600000, 0xFF, 0x00, 0x7E};
    std::string error;
    ASSERT_TRUE(board::saveSettings(file("target.eeprom"), stored, &error)) << error;
    const std::string target = board::formatSettings(stored);
    // The link leads to a valid file with settings other than the defaults, so a load that
    // followed it would be noticed.
    std::filesystem::create_symlink(file("target.eeprom"), file("link.eeprom"));
    // Opening a fifo for reading normally waits for a writer, and none comes here.
    ASSERT_EQ(mkfifo(file("fifo.eeprom").c_str(), 0600), 0);
    std::filesystem::create_directory(file("directory.eeprom"));
    const struct
    {
        const char* name;
        std::filesystem::file_type type;
    } cases[] = {
        {"link.eeprom", std::filesystem::file_type::symlink},
        {"fifo.eeprom", std::filesystem::file_type::fifo}, // nobody writes it
        {"directory.eeprom", std::filesystem::file_type::directory},
    };
    for (const auto& c : cases) {
        const std::string path = file(c.name);
        // Loads on another thread so that a blocked open can be reported. get() below would wait
        // for it for ever, hence the writer opened when the time is up.
        auto loading = std::async(std::launch::async, [path] {
            std::string problem;
            const Settings settings = board::loadSettings(path, &problem);
            return std::make_pair(settings, problem);
        });
        const bool loaded = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(loaded) << c.name << " holds the load up";
        if (!loaded)
            close(open(path.c_str(), O_WRONLY)); // lets the blocked open go on
        const auto [settings, problem] = loading.get();
        EXPECT_EQ(settings, Settings{}) << c.name;
        EXPECT_NE(problem.find("not a regular file"), std::string::npos) << c.name << ": " << problem;

        EXPECT_FALSE(board::saveSettings(path, {}, &error)) << c.name;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << c.name << ": " << error;
        // symlink_status looks at the link itself; status would follow it and see the regular file
        // behind. A save that renamed a new file over any of the three would change the type.
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), c.type) << c.name;
    }
    // The link may survive while a save writes through it, so the file it leads to is compared as
    // well.
    std::ifstream kept(file("target.eeprom"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), target) << "the link's target changed";
}

// Sets an environment variable for the life of the object, or unsets it for a null value.
class ScopedEnvironment
{
public:
    // Only the pointer to the name is kept, so the name must outlive the object, as the literals
    // used here do.
    ScopedEnvironment(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied because the text getenv points to may change or vanish with the
        // setenv below.
        if (const char* old = std::getenv(name))
            m_old = old;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Nested objects undo their changes in reverse order, each putting back what it found.
    ~ScopedEnvironment() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    // Empty when the variable was not set at all, which is not the same as set to an empty text.
    std::optional<std::string> m_old;
};

TEST(EepromPath, FollowsXdgStateHomeElseHome)
{
    ScopedEnvironment home("HOME", "/home/someone");
    {
        ScopedEnvironment state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(board::defaultEepromPath("b1"), "/state/tolvane-board/b1.eeprom");
    }
    // The cast lets the list be deduced as const char*. Null unsets the variable; an empty or a
    // relative value is treated as if it were unset.
    for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/state"}) {
        ScopedEnvironment state("XDG_STATE_HOME", ignored);
        EXPECT_EQ(board::defaultEepromPath("b1"), "/home/someone/.local/state/tolvane-board/b1.eeprom");
    }
}

} // namespace
