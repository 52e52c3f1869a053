// SPDX-License-Identifier: MIT

#include "platform/os/xdgdirs.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fixture saves and restores by position in this list, so a variable a test sets must be named
// here to be put back.
constexpr const char* Variables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_STATE_HOME"};

// Each test sets the variables it needs; they come back as they were afterwards.
class XdgDirs : public ::testing::Test
{
protected:
    XdgDirs()
    {
        for (const char* name : Variables) {
            const char* value = std::getenv(name);
            // Unset and empty are kept apart, as the code under test has to cope with both and the
            // restored environment must match.
            m_saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~XdgDirs() override
    {
        // m_saved was filled in the order of Variables, so the same index belongs to the same
        // name.
        for (std::size_t i = 0; i < std::size(Variables); ++i)
            set(Variables[i], m_saved[i] ? m_saved[i]->c_str() : nullptr);
    }

    // A null value unsets the variable, while "" sets it to empty.
    static void set(const char* name, const char* value)
    {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::optional<std::string>> m_saved;
};

// The effective user's home in the password database, when it has an absolute one.
std::string databaseHome()
{
    // getpwuid returns null for a user it does not find, and its result may be overwritten by a
    // later call; the returned string is a copy.
    const passwd* user = getpwuid(geteuid());
    return user && user->pw_dir && user->pw_dir[0] == '/' ? user->pw_dir : "";
}

TEST_F(XdgDirs, AbsoluteValuesCountAndTheRestFallBackToTheHome)
{
    const std::string database = databaseHome();
    // Without a home there is no path below it either: the result stays empty instead of becoming
    // "/.config" at the root.
    const auto below = [](const std::string& home, const char* rest) {
        return home.empty() ? "" : home + rest;
    };
    const struct
    {
        const char* home;
        const char* config;
        const char* state;
        std::string wantHome, wantConfig, wantState;
    } cases[] = {
        {"/h", nullptr, nullptr, "/h", "/h/.config", "/h/.local/state"},
        {"/h", "/c", "/s", "/h", "/c", "/s"},
        // Relative or empty values are ignored.
        {"/h", "rel/c", "", "/h", "/h/.config", "/h/.local/state"},
        {"relative", nullptr, "/s", database, below(database, "/.config"), "/s"},
        {"", "/c", nullptr, database, "/c", below(database, "/.local/state")},
        {nullptr, nullptr, nullptr, database, below(database, "/.config"), below(database, "/.local/state")},
    };
    for (const auto& c : cases) {
        set("HOME", c.home);
        set("XDG_CONFIG_HOME", c.config);
        set("XDG_STATE_HOME", c.state);
        // Names the case in a failure; streaming a null pointer is avoided by the "(unset)" text.
        const std::string where = std::string("HOME=") + (c.home ? c.home : "(unset)");
        EXPECT_EQ(platform::homeDirectory(), c.wantHome) << where;
        EXPECT_EQ(platform::configHome(), c.wantConfig) << where;
        EXPECT_EQ(platform::stateHome(), c.wantState) << where;
    }
}

// The default /etc/xdg stands in for an unset or empty variable only. From "/a:rel::/b/c:" the
// relative and empty entries drop out and leave /a and /b/c, while "rel" alone leaves an empty
// list, not the default.
TEST_F(XdgDirs, ConfigDirectoriesKeepTheAbsoluteEntriesInOrder)
{
    const struct
    {
        const char* value;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, {"/etc/xdg"}},
        {"", {"/etc/xdg"}},
        {"/a:rel::/b/c:", {"/a", "/b/c"}},
        {"rel", {}},
    };
    for (const auto& c : cases) {
        set("XDG_CONFIG_DIRS", c.value);
        EXPECT_EQ(platform::configDirectories(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(MakeDirectories, MakesWhatIsMissingPrivateAndRefusesWhatIsNoDirectory)
{
    const testsupport::TempRuntimeDir scratch;
    const std::string root = scratch.path();
    std::ofstream(root + "/file") << "not a folder\n";
    ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
    // The relative target is resolved from the link's own directory, so this leads to root/real.
    ASSERT_EQ(symlink("real", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
    // With no mask the modes checked below come from makeDirectories itself; a strict umask such
    // as 077 would make directories private whatever mode it asked for.
    const mode_t umaskBefore = umask(0);

    const struct
    {
        std::string path;
        int error; // 0: made
    } cases[] = {
        {root + "/a/b/c", 0},
        {root + "/a/b/c", 0}, // there already
        {root + "//x//y/", 0},
        {"/", 0},
        {root + "/link/sub", 0}, // a symlink to a directory is followed, as ~/.config often is
        {root + "/file", ENOTDIR},
        {root + "/file/sub", ENOTDIR},
        {root + "/dangling/sub", ENOENT},
        {"", ENOENT},
    };
    // The cases run in order and build on each other: the second finds what the first made.
    for (const auto& c : cases) {
        // Cleared so that a value left by an earlier call cannot pass for the error of this one.
        errno = 0;
        const bool made = platform::makeDirectories(c.path);
        EXPECT_EQ(made, c.error == 0) << c.path;
        if (!made)
            EXPECT_EQ(errno, c.error) << c.path;
    }
    // Put back before the assertions below, which can leave the test early; the mask belongs to
    // the whole process.
    umask(umaskBefore);

    // /real/sub was made through /link/sub. /real itself is not listed, as the test made it with
    // 0755.
    for (const std::string made : {"/a", "/a/b", "/a/b/c", "/x", "/x/y", "/real/sub"}) {
        struct stat st;
        ASSERT_EQ(stat((root + made).c_str(), &st), 0) << made;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        // The mask 07777 takes in the setuid, setgid and sticky bits too, so none of those may be
        // set either.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

} // namespace
