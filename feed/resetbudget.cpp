// SPDX-License-Identifier: MIT

#include "feed/resetbudget.h"

#include "feed/textfields.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace feed {

namespace {

// Keeps a sliding-window count of resets in memory and, when given a directory, in two small files
// there. The constructor loads and sorts the stored times, spentUntil compares those still in the
// window with the limit, and record adds one and rewrites both files. A later run takes the second
// file as text and deletes it, so it is reported once.
constexpr const char* ResetsFile = "health-resets";
constexpr const char* NoteFile = "boot-ended-by";
// Either file holds a few lines: more is not ours.
constexpr std::size_t MaxFileSize = 64 * 1024;

// Written whole or not at all: a power cut halfway leaves the old file.
bool writeFileAtomically(const std::string& path, const std::string& text, std::string* problem)
{
    const std::string temporary = path + ".new";
    // O_TRUNC clears what an interrupted write left under the temporary name; O_NOFOLLOW makes the
    // open fail when that name is a symbolic link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A short write counts as a failure. The fsync comes before the rename, so the text is on disk
    // before it takes the final name.
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0)
        written = false;
    if (!written) {
        *problem = path + ": " + std::strerror(written ? errno : error);
        ::unlink(temporary.c_str());
    }
    return written;
}

} // namespace

ResetBudget::ResetBudget(std::string directory, int maxResets, std::chrono::seconds window)
    : m_directory(std::move(directory)), m_maxResets(maxResets), m_window(window)
{
    if (m_directory.empty())
        return;
    // A file that cannot be read gives empty text, and so no earlier resets.
    const FileText file = readSmallFile(m_directory + "/" + ResetsFile, MaxFileSize);
    // A line that is not a time is skipped: a damaged file must not stop the feeder.
    for (const std::string_view line : linesOf(file.text))
        if (const auto time = parseNumber<long long>(trimmed(line)); time && *time > 0)
            m_resets.push_back(static_cast<std::time_t>(*time));
    std::sort(m_resets.begin(), m_resets.end());
}

std::optional<std::time_t> ResetBudget::spentUntil(std::time_t now) const
{
    // With no resets allowed the budget is spent at any time. Returning here also keeps a limit of
    // 0 from indexing past the end of the list below.
    if (m_maxResets <= 0)
        return now + m_window.count();
    // With a limit of 3, a window of 3600 and resets at 1000, 2000 and 3000, now 3500 counts all
    // three and gives 1000 + 3600 = 4600. At 4600 the first no longer counts, as the comparison is
    // strict, and the result is none.
    const auto inWindow = std::count_if(m_resets.begin(), m_resets.end(),
                                        [&](std::time_t reset) { return reset > now - m_window.count(); });
    if (inWindow < m_maxResets)
        return std::nullopt;
    // The window passes once the oldest of the last maxResets has left it.
    return m_resets[m_resets.size() - static_cast<std::size_t>(m_maxResets)] + m_window.count();
}

bool ResetBudget::record(std::time_t now, const std::string& check, std::string* problem)
{
    m_resets.push_back(now);
    // Older ones can never count again.
    m_resets.erase(m_resets.begin(), std::find_if(m_resets.begin(), m_resets.end(), [&](std::time_t reset) {
                       return reset > now - m_window.count();
                   }));
    if (m_directory.empty())
        return true;
    std::string resets;
    for (const std::time_t reset : m_resets)
        resets += std::to_string(reset) + "\n";
    // The times go first, and the note is written only when they were stored; false can therefore
    // mean that the count was kept but the note was not.
    return writeFileAtomically(m_directory + "/" + ResetsFile, resets, problem) &&
           writeFileAtomically(m_directory + "/" + NoteFile, std::to_string(now) + "\n" + check + "\n",
                               problem);
}

std::optional<std::string> ResetBudget::takeEarlierBootsEnd()
{
    if (m_directory.empty())
        return std::nullopt;
    const std::string path = m_directory + "/" + NoteFile;
    const FileText note = readSmallFile(path, MaxFileSize);
    // These are views into note.text, so note must live as long as they are used.
    const std::vector<std::string_view> lines = linesOf(note.text);
    const auto time = lines.size() >= 2 ? parseNumber<long long>(trimmed(lines[0])) : std::nullopt;
    // A note with fewer than two lines or an unreadable time gives none and stays on disk.
    if (!time)
        return std::nullopt;
    ::unlink(path.c_str());
    const std::string check(lines[1]);
    return check + " at " + formatLocalTime(static_cast<std::time_t>(*time));
}

} // namespace feed
