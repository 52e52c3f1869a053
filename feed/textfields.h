// SPDX-License-Identifier: MIT

#pragma once

#include <charconv>
#include <cmath>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace feed {

// The feeder's text fields, in its configuration and in what the kernel reports: in the C locale's notation,
// whatever the process's locale.

bool isBlank(char c);
// Without the blanks (spaces, tabs, line ends) around it.
std::string_view trimmed(std::string_view text);

// The whole of text as a number, or none; a floating-point one only when finite.
template <typename Number> std::optional<Number> parseNumber(std::string_view text)
{
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty())
        return std::nullopt;
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value))
            return std::nullopt;
    }
    return value;
}

// The lines of text, without their ends; a last line without one too.
std::vector<std::string_view> linesOf(std::string_view text);

struct FileText
{
    int error = 0; // errno of the open or a read
    std::string text;
};
// At most limit bytes, and one more, so that a file too long shows as too long. The open does not block: a
// FIFO put where a file belongs reads as empty.
FileText readSmallFile(const std::string& path, std::size_t limit);

// As a person writes it: "90", "0.5".
std::string formatNumber(double value);
// With that many decimals: "3.20".
std::string formatFixed(double value, int decimals);
// A CLOCK_REALTIME second as local time, as an admin reads it: "2027-01-05 03:12:40 UTC".
std::string formatLocalTime(std::time_t when);

} // namespace feed
