/*
 * Finds the user's runtime directory and returns it only when it is an absolute path to a
 * directory private to the effective user, else an empty string.
 */
#include "runtimedir.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool isPrivateDirectory(const std::string& path)
{
    struct stat st;
    // lstat looks at a symbolic link itself, so S_ISDIR rejects one.
    if (path.empty() || lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

std::string runtimeDirectory()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = xdg && *xdg ? std::string(xdg) : "/tmp/runtime-" + std::to_string(geteuid());
    return dir.front() == '/' && isPrivateDirectory(dir) ? dir : std::string();
}

} // namespace platform
