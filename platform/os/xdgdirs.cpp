// SPDX-License-Identifier: MIT

#include "platform/os/xdgdirs.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::string absoluteEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

// The password database's home of the effective user; getpwuid_r, as drivers call this beside threads.
std::string passwdHome()
{
    std::string buffer(1024, '\0');
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
            return {};
        return found->pw_dir;
    }
}

std::string underHome(const char* variable, const char* below)
{
    if (std::string dir = absoluteEnv(variable); !dir.empty())
        return dir;
    const std::string home = homeDirectory();
    return home.empty() ? std::string() : home + below;
}

} // namespace

std::string homeDirectory()
{
    if (std::string home = absoluteEnv("HOME"); !home.empty())
        return home;
    // The effective user, not the real one: what is made here is made by it and for it, and the trust
    // checks (trust.cpp) take the effective user as "us" too.
    return passwdHome();
}

std::string configHome()
{
    return underHome("XDG_CONFIG_HOME", "/.config");
}

std::vector<std::string> configDirectories()
{
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = dirs && dirs[0] ? dirs : "/etc/xdg";
    std::vector<std::string> result;
    while (!list.empty()) {
        const auto colon = list.find(':');
        const std::string_view dir = list.substr(0, colon);
        if (!dir.empty() && dir.front() == '/')
            result.emplace_back(dir);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return result;
}

std::string stateHome()
{
    return underHome("XDG_STATE_HOME", "/.local/state");
}

bool makeDirectories(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // From the top down, so each directory is made in one that is there; EEXIST is whatever is there
        // already, and the next level (or the check below) finds out whether it is a directory.
        for (auto at = path.find_first_not_of('/'); at != std::string::npos;
             at = path.find_first_not_of('/', at)) {
            at = path.find('/', at);
            if (mkdir(path.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
        if (stat(path.c_str(), &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace platform
