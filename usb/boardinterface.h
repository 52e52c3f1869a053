// SPDX-License-Identifier: MIT

#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>

namespace usb {

// Where the board's two pipes are on the bus: the interface with one bulk IN endpoint (status reports)
// and one bulk OUT endpoint (command reports), both of the report's size.
struct BoardInterface
{
    int number = 0;
    std::uint8_t inEndpoint = 0;
    std::uint8_t outEndpoint = 0;
};

// From the device's active configuration, as the system has it cached: the device need not be opened.
// Nothing, with *gone set when given, when the device has left the bus meanwhile.
std::optional<BoardInterface> findBoardInterface(libusb_device* device, bool* gone = nullptr);

} // namespace usb
