// SPDX-License-Identifier: MIT

#pragma once

#include <cstdint>
#include <string>

namespace protocol {

// A device interface class identifier, laid out as the board's driver names it.
struct Guid
{
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: the registry's directory name.
    std::string toString() const;

    friend bool operator==(const Guid&, const Guid&) = default;
};

} // namespace protocol
