// SPDX-License-Identifier: MIT

#include "source/autostart.h"

#include "platform/os/uniquefd.h"
#include "platform/os/xdgdirs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace autostart {
namespace {

constexpr const char* MainGroup = "[Desktop Entry]";

// Reads errno, so call it before anything else that may overwrite the failing call's code.
std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

// A regular file's text; nothing when there is none. followLinks is off for the user's own entry.
std::optional<std::string> readEntry(const std::string& path, bool followLinks)
{
    // O_NONBLOCK: a FIFO in its place must not hang the program.
    const platform::UniqueFd fd(
        open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW)));
    struct stat st;
    // The type is checked on the open descriptor, not on the path, so the file checked is the one
    // that gets read.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string_view trimmed(std::string_view text)
{
    // Stripping the carriage return lets a file with CRLF line ends still match the group header
    // and the keys.
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Calls onLine(line, key, inMainGroup) for each line; key is empty for lines that are no key.
template <typename OnLine> void forEachLine(std::string_view text, OnLine onLine)
{
    bool inMain = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a newline is still delivered, while a newline at the very end adds
        // no empty line after it.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string_view bare = trimmed(line);
        // Set before onLine runs, so the main group's header already counts as inside it, and the
        // next group's header as outside.
        if (bare.starts_with('['))
            inMain = bare == MainGroup;
        std::string_view key;
        if (const auto equals = bare.find('='); !bare.starts_with('#') && equals != std::string_view::npos)
            key = trimmed(bare.substr(0, equals));
        onLine(line, key, inMain);
    }
}

// The last Hidden key of the main group wins, and only the exact word true hides; blanks around it
// are allowed, as in "Hidden = true".
bool isHidden(std::string_view entry)
{
    bool hidden = false;
    forEachLine(entry, [&](std::string_view line, std::string_view key, bool inMain) {
        if (inMain && key == "Hidden")
            hidden = trimmed(line.substr(line.find('=') + 1)) == "true";
    });
    return hidden;
}

// The string escapes of desktop entry values.
std::string escaped(std::string_view text)
{
    std::string result;
    for (const char c : text) {
        switch (c) {
        case '\\':
            result += "\\\\";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\r':
            result += "\\r";
            break;
        default:
            result += c;
        }
    }
    return result;
}

// Desktop entries are UTF-8, and control characters other than the escaped ones cannot be written.
bool writable(std::string_view path)
{
    for (std::size_t i = 0; i < path.size();) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t' && byte != '\r') || byte == 0x7f)
            return false;
        // Stays 0 for a byte that cannot start a UTF-8 sequence, such as a stray continuation
        // byte, 0xC0 or 0xFF, and the check below then rejects the path.
        std::size_t length = 0;
        if (byte < 0x80)
            length = 1;
        else if (byte >= 0xc2 && byte < 0xe0)
            length = 2;
        else if (byte >= 0xe0 && byte < 0xf0)
            length = 3;
        else if (byte >= 0xf0 && byte < 0xf5)
            length = 4;
        // The second test catches a sequence cut off by the end of the path, before the loop below
        // would read past it.
        if (length == 0 || i + length > path.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(path[i + k]) & 0xc0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

std::string userAutostartDir()
{
    // An empty result means that no configuration directory is known. It must not become
    // "/autostart", so callers test for it.
    const std::string config = platform::configHome();
    return config.empty() ? std::string() : config + "/autostart";
}

bool systemEntryStarts()
{
    for (const std::string& dir : platform::configDirectories()) {
        // The first directory with a readable entry decides, even when that entry is hidden; later
        // directories are then not looked at.
        if (const auto entry = readEntry(dir + "/autostart/" + EntryName, true))
            return !isHidden(*entry);
    }
    return false;
}

// Replaces the user's entry atomically. The rename replaces whatever is at the entry's path, a planted
// symbolic link included, and never writes through it.
std::string writeEntry(const std::string& text)
{
    const std::string dir = userAutostartDir();
    if (dir.empty())
        return "no configuration directory: set XDG_CONFIG_HOME or HOME";
    if (!platform::makeDirectories(dir))
        return systemError("cannot create", dir);
    // The steps below work relative to this descriptor, so the temporary file and the final entry
    // stay in the same directory even if its path changes meanwhile.
    const platform::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd)
        return systemError("cannot open", dir);
    // Made beside the entry, as a rename cannot cross file systems; the process id keeps two
    // running instances from sharing a temporary file.
    const std::string temporary = std::string(".") + EntryName + ".tmp." + std::to_string(getpid());
    const auto create = [&] {
        // O_EXCL makes the call fail when the name exists, so nothing already there is opened or
        // written through.
        return openat(dirFd.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    };
    platform::UniqueFd fd(create());
    // Tried once more only; if the name is taken again, the error is reported below.
    if (!fd && errno == EEXIST && unlinkat(dirFd.get(), temporary.c_str(), 0) == 0)
        fd.reset(create()); // left behind by an earlier process of the same id
    if (!fd)
        return systemError("cannot create", dir + "/" + temporary);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t count = write(fd.get(), rest.data(), rest.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        // write may take only part of the text, so the loop goes on with what is left; a rest that
        // is not empty afterwards marks a failure.
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    const std::string path = dir + "/" + EntryName;
    // The order matters: the data is flushed and the file closed before the rename gives it the
    // entry's name, so a crash does not leave a half-written entry there. The first failing step
    // skips the others, and the old entry stays.
    if (!rest.empty() || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        renameat(dirFd.get(), temporary.c_str(), dirFd.get(), EntryName) != 0) {
        // The message is built before unlinkat, which may overwrite errno.
        const std::string error = systemError("cannot write", path);
        unlinkat(dirFd.get(), temporary.c_str(), 0);
        return error;
    }
    // Flushes the directory so that the rename itself lasts. The result is not checked, as the new
    // entry is already in place.
    fsync(dirFd.get());
    return {};
}

} // namespace

bool enabled()
{
    const std::string dir = userAutostartDir();
    if (!dir.empty()) {
        // A symbolic link or anything but a regular file reads as no entry here, so the
        // system-wide entries then decide.
        if (const auto entry = readEntry(dir + "/" + EntryName, false))
            return !isHidden(*entry);
    }
    return systemEntryStarts();
}

std::string enable(const std::string& autostartEntry, const std::string& program)
{
    if (!writable(program))
        return "the program's path cannot be written in a desktop entry: " + program;
    return writeEntry(entryText(autostartEntry, program));
}

std::string disable(const std::string& autostartEntry, const std::string& program)
{
    // Looks past the user's own entry on purpose: what counts is what the session would do once
    // that entry is gone.
    if (systemEntryStarts()) {
        if (!writable(program))
            return "the program's path cannot be written in a desktop entry: " + program;
        return writeEntry(entryText(autostartEntry, program, true));
    }
    const std::string dir = userAutostartDir();
    if (dir.empty())
        return {};
    const platform::UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Without the directory there is no entry to remove, which counts as done.
    if (!dirFd)
        return errno == ENOENT ? std::string() : systemError("cannot open", dir);
    // unlinkat removes a symbolic link itself, never its target.
    if (unlinkat(dirFd.get(), EntryName, 0) != 0 && errno != ENOENT)
        return systemError("cannot remove", dir + "/" + EntryName);
    return {};
}

std::string entryText(const std::string& autostartEntry, const std::string& program, bool hidden)
{
    std::string text;
    bool wasMain = false;
    forEachLine(autostartEntry, [&](std::string_view line, std::string_view key, bool inMain) {
        // This line is the header that ends the main group, so Hidden=true goes in just before it;
        // after the header it would belong to the other group.
        if (wasMain && !inMain && hidden)
            text += "Hidden=true\n";
        wasMain = inMain;
        // Old Hidden lines are dropped whatever their value, so the result holds the key once when
        // hidden and not at all otherwise.
        if (inMain && key == "Hidden")
            return;
        if (inMain && key == "Exec")
            text += "Exec=" + execValue(program);
        else if (inMain && key == "TryExec")
            text += "TryExec=" + escaped(program);
        else
            text += line;
        text += '\n';
    });
    // The main group ran to the end of the text, so no later header triggered the insertion above.
    if (wasMain && hidden)
        text += "Hidden=true\n";
    return text;
}

std::string execValue(const std::string& program)
{
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quoted = program.find_first_of(reserved) != std::string::npos;
    std::string argument;
    for (const char c : program) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            argument += '\\';
        argument += c;
        // A single % would start a field code in an Exec value, so /opt/50% becomes /opt/50%%.
        if (c == '%')
            argument += '%';
    }
    // Two layers, in this order: quoting for the Exec syntax, then the string escapes over the
    // result. For /opt/$x the loop gives /opt/\$x, the quotes go around it, and escaped doubles
    // the backslash, which leaves "/opt/\\$x" in the file.
    return escaped(quoted ? '"' + argument + '"' : argument);
}

} // namespace autostart
