// SPDX-License-Identifier: MIT

#include "platform/os/runtimedir.h"

#include "platform/os/trust.h"

#include <cstdlib>
#include <unistd.h>

namespace platform {

std::string runtimeDirectory()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = xdg && *xdg ? std::string(xdg) : "/tmp/runtime-" + std::to_string(geteuid());
    // An empty XDG_RUNTIME_DIR counts as unset, so dir has a first character to test; a relative
    // path gives the empty result.
    return dir.front() == '/' && isPrivateDirectory(dir) ? dir : std::string();
}

} // namespace platform
