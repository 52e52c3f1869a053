// SPDX-License-Identifier: MIT

#include "tests/support/tempruntimedir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

// Makes a uniquely named directory and points XDG_RUNTIME_DIR at it; the destructor restores the
// variable first, then deletes the tree.
TempRuntimeDir::TempRuntimeDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) // mode 0700
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
    // The flag tells a variable that was unset from one that was empty.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
        m_previous = previous;
        m_hadPrevious = true;
    }
    setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
}

TempRuntimeDir::~TempRuntimeDir()
{
    if (m_hadPrevious)
        setenv("XDG_RUNTIME_DIR", m_previous.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // With an error_code, a failed removal does not throw from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace testsupport
