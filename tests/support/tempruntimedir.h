// SPDX-License-Identifier: MIT

#pragma once

#include <string>

namespace testsupport {

// A fresh private runtime directory for the life of the object: XDG_RUNTIME_DIR points at it, and the
// previous value comes back afterwards. Everything under it is removed at the end.
class TempRuntimeDir
{
public:
    TempRuntimeDir();
    ~TempRuntimeDir();
    TempRuntimeDir(const TempRuntimeDir&) = delete;
    TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::string m_previous;
    bool m_hadPrevious = false;
};

} // namespace testsupport
