// SPDX-License-Identifier: MIT

#pragma once

#include <optional>
#include <string>

namespace usb {

// The udev property the board's rule sets on the board: the only thing that tells a board from other
// devices, since its ids are the owner's to fill in.
inline constexpr const char* BoardProperty = "TOLVANE_BOARD";

// A USB device that udev marked as a board.
struct MarkedBoard
{
    std::string sysname; // the port path, for example 1-1.4: the same for the same port across replugging
    std::string node;    // /dev/bus/usb/BBB/DDD
};

// The marked board at this place on the bus, if any. Found by the property alone: udev's "initialized"
// flag is not asked for, as not every udev keeps a database.
std::optional<MarkedBoard> findMarkedBoard(int bus, int address);

} // namespace usb
