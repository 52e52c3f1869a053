// SPDX-License-Identifier: MIT

#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

// The board's multi-byte numbers are little-endian, whatever the host's order.
inline void storeLittleEndian(std::uint8_t* at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t loadLittleEndian(const std::uint8_t* at, std::size_t bytes)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        value |= std::uint32_t{at[i]} << (8 * i);
    return value;
}

} // namespace protocol
