// SPDX-License-Identifier: MIT

#include "board/eeprom.h"

#include "platform/os/xdgdirs.h"
#include "protocol/hex.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace board {

namespace {

// Keeps the board's settings in a text file: a first line naming the format, then one key=value
// line for each setting. loadSettings() reads the file into a bounded buffer and passes it to
// parseSettings(), which looks each key up in the Fields table and insists on the full set; any
// problem yields default settings and a message. saveSettings() writes the text from
// formatSettings() to a temporary file, syncs it and renames it into place. Reader and writer
// share the key constants, and what one writes the other must accept.
constexpr std::string_view Magic = "tolvane-board-eeprom=1";
// loadSettings() reads up to one byte more than this, to tell a full file from one that is too
// large.
constexpr std::size_t MaxFileSize = 4096;
constexpr const char* NotRegular = "not a regular file (a symlink is not followed)";

constexpr const char* TimeoutKey = "timeout";
constexpr const char* PowerUpKey = "powerup";
constexpr const char* StartOnLaunchKey = "start-on-launch";
constexpr const char* MinimizeOnLaunchKey = "minimize-on-launch";
constexpr const char* StartOnPowerUpKey = "start-on-power-up";

// Reads errno, so it must be called before a close() or another call can change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The digit test refuses signs, blanks and prefixes. Ten characters are enough for 4294967295, the
// largest 32-bit value; a number too big for T is reported by from_chars as out of range and
// refused as well.
template <typename T> bool parseDecimal(std::string_view text, T* value)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Takes exactly the form "0x12". "0x1" fails on its length, and in "0x1g" from_chars stops at the
// 'g', so the end pointer does not match.
bool parseOptionByte(std::string_view text, std::uint8_t* value)
{
    if (text.size() != 4 || text.substr(0, 2) != "0x")
        return false;
    const auto result = std::from_chars(text.data() + 2, text.data() + 4, *value, 16);
    return result.ec == std::errc() && result.ptr == text.data() + 4;
}

// An option byte as the file holds it: 0x and two hex digits.
std::string formatOptionByte(std::uint8_t value)
{
    const auto digits = protocol::hexDigits(value);
    return std::string("0x") + digits[0] + digits[1];
}

// Ties a key to the function that checks its value and stores it in the matching member.
struct Field
{
    const char* key;
    bool (*parse)(std::string_view, Settings*);
};

// The position in this table is also the index into seen[] in parseSettings(), while the order of
// lines in the file is free. A key added here must be written by formatSettings() too, or a saved
// file would be refused because the key is missing.
constexpr Field Fields[] = {
    {TimeoutKey, [](std::string_view v, Settings* s) { return parseDecimal(v, &s->timeoutMs); }},
    {PowerUpKey, [](std::string_view v, Settings* s) { return parseDecimal(v, &s->powerUpTimeoutMs); }},
    {StartOnLaunchKey, [](std::string_view v, Settings* s) { return parseOptionByte(v, &s->startOnLaunch); }},
    {MinimizeOnLaunchKey,
     [](std::string_view v, Settings* s) { return parseOptionByte(v, &s->minimizeOnLaunch); }},
    {StartOnPowerUpKey,
     [](std::string_view v, Settings* s) { return parseOptionByte(v, &s->startOnPowerUp); }},
};

// Empty when text is a valid image, else what is wrong with it.
std::string parseSettings(std::string_view text, Settings* settings)
{
    // Without a newline firstEnd is npos and the whole text is compared. A file of just the first
    // line passes this test, but then fails because its keys are missing.
    const auto firstEnd = text.find('\n');
    if (text.substr(0, firstEnd) != Magic)
        return "not a tolvane-board EEPROM image of version 1 (the first line must be " + std::string(Magic) +
               ")";
    bool seen[std::size(Fields)] = {};
    std::size_t lineNumber = 1;
    std::string_view rest =
        firstEnd == std::string_view::npos ? std::string_view() : text.substr(firstEnd + 1);
    while (!rest.empty()) {
        // Counted before blank lines are skipped, so the number in a message matches what an
        // editor shows.
        ++lineNumber;
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        const auto where = "line " + std::to_string(lineNumber) + ": ";
        // Splits at the first '=', so any later one belongs to the value.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return where + "no key=value";
        const std::string key(line.substr(0, equals));
        const std::string_view value = line.substr(equals + 1);
        std::size_t index = 0;
        while (index < std::size(Fields) && key != Fields[index].key)
            ++index;
        if (index == std::size(Fields))
            return where + "unknown key '" + key + "'";
        if (seen[index])
            return where + "'" + key + "' given twice";
        // Stores straight into settings, so after an error they may be partly filled.
        // loadSettings() does not hand them on in that case.
        if (!Fields[index].parse(value, settings))
            return where + "bad value '" + std::string(value) + "' for " + key;
        seen[index] = true;
    }
    for (std::size_t index = 0; index < std::size(Fields); ++index) {
        if (!seen[index])
            return std::string("'") + Fields[index].key + "' is missing";
    }
    return {};
}

// write() may take just part of the data, so it goes on from where the last call stopped.
bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

// The reverse of parseSettings(): the first line has to be exactly Magic, and each key in Fields
// has to appear once.
std::string formatSettings(const Settings& settings)
{
    return std::string(Magic) + "\n" + TimeoutKey + "=" + std::to_string(settings.timeoutMs) + "\n" +
           PowerUpKey + "=" + std::to_string(settings.powerUpTimeoutMs) + "\n" + StartOnLaunchKey + "=" +
           formatOptionByte(settings.startOnLaunch) + "\n" + MinimizeOnLaunchKey + "=" +
           formatOptionByte(settings.minimizeOnLaunch) + "\n" + StartOnPowerUpKey + "=" +
           formatOptionByte(settings.startOnPowerUp) + "\n";
}

// A missing file is the normal first start and leaves problem empty; a caller can tell it from a
// damaged one by that.
Settings loadSettings(const std::string& path, std::string* problem)
{
    problem->clear();
    // Neither a FIFO nor a device may hold the board up, and a symlink is not followed (saving would not
    // write through it).
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            *problem = path + ": " + NotRegular;
        else if (errno != ENOENT)
            *problem = systemError("cannot open " + path);
        return {};
    }
    struct stat st;
    // Examines the opened descriptor and not the path, so the file checked is the one that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = path + ": " + NotRegular;
        close(fd);
        return {};
    }
    // With 4097 bytes of room, a file of 4096 bytes ends in a read of 0 and is accepted, while a
    // longer one fills the buffer and is refused.
    std::string text(MaxFileSize + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        const ssize_t got = read(fd, text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            *problem = systemError("cannot read " + path);
        if (got <= 0)
            break;
        size += static_cast<std::size_t>(got);
        if (size == text.size()) {
            *problem = path + ": larger than an EEPROM image can be";
            break;
        }
    }
    close(fd);
    Settings settings;
    if (problem->empty()) {
        // Cuts off the unused zero bytes, which would otherwise be parsed as a last line with no
        // '=' in it.
        text.resize(size);
        if (std::string reason = parseSettings(text, &settings); !reason.empty())
            *problem = path + ": " + reason;
    }
    return problem->empty() ? settings : Settings{};
}

bool saveSettings(const std::string& path, const Settings& settings, std::string* error)
{
    // lstat() looks at a symlink itself and not at its target. A failure, as when nothing exists
    // yet, lets the save go on.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = path + ": " + NotRegular + ", so it is not replaced";
        return false;
    }
    // "x.eeprom" gives ".", "/x.eeprom" gives "/" and "/a/x.eeprom" gives "/a".
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (!platform::makeDirectories(directory)) {
        *error = systemError("cannot create " + directory);
        return false;
    }
    // Created beside the target, because rename() cannot cross file systems. mkostemp() puts the
    // real name into this string, which the rename and the unlink below depend on.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot create a file beside " + path);
        return false;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an empty
    // or partial file.
    bool written = writeAll(fd, formatSettings(settings)) && fsync(fd) == 0;
    if (!written)
        *error = systemError("cannot write " + temporary);
    // close() runs in either case to free the descriptor; its error counts just when no earlier
    // one has been reported.
    if (close(fd) != 0 && written) {
        *error = systemError("cannot write " + temporary);
        written = false;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        *error = systemError("cannot replace " + path);
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself must reach the disk too.
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so a failure to open or sync the directory does not
    // turn the save into an error.
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

// Names the path without creating anything; saveSettings() makes the directory.
std::string defaultEepromPath(const std::string& instance)
{
    const std::string state = platform::stateHome();
    return state.empty() ? std::string() : state + "/tolvane-board/" + instance + ".eeprom";
}

} // namespace board
