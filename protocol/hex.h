// SPDX-License-Identifier: MIT

#pragma once

#include <array>
#include <cstdint>

namespace protocol {

enum class HexCase
{
    Upper,
    Lower,
};

// The two hex digits of a byte, as the hex view, the board's log and its control socket write them.
inline std::array<char, 2> hexDigits(std::uint8_t byte, HexCase letters = HexCase::Upper)
{
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 0xF]};
}

} // namespace protocol
