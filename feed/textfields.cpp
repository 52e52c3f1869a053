// SPDX-License-Identifier: MIT

#include "feed/textfields.h"

#include "platform/os/uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace feed {

// Splits and trims text, reads small files, and prints numbers and times. trimmed and linesOf copy
// nothing: they return views into the text they are given, which must outlive them. A file's text
// typically goes from readSmallFile through linesOf, and then line by line through trimmed to be
// parsed.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Without a line end, find gives npos and the minimum takes the rest. "a\n\nb" gives "a",
        // "" and "b"; "a\n" gives only "a", since nothing is left after its line end.
        const std::size_t end = std::min(text.find('\n'), text.size());
        lines.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return lines;
}

FileText readSmallFile(const std::string& path, std::size_t limit)
{
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {errno, {}};
    // With a limit of 10, a file of 25 bytes comes back as 11, which tells the caller it was too
    // long.
    std::string text(limit + 1, '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = read(fd.get(), text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {errno, {}};
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    text.resize(used);
    return {0, std::move(text)};
}

std::string formatNumber(double value)
{
    // Room for any double in fixed notation: the largest has 309 digits before the point, the
    // smallest over 320 after it.
    char buffer[400];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::string formatFixed(double value, int decimals)
{
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::string formatLocalTime(std::time_t when)
{
    char stamp[64] = "an unknown time";
    // The initial text stays when the time cannot be converted.
    if (std::tm local{}; localtime_r(&when, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", &local);
    return stamp;
}

} // namespace feed
