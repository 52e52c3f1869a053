// SPDX-License-Identifier: MIT

#pragma once

#include <cstdio>

namespace usb {

// Lists the USB devices that could be the board, each with a udev rule line ready to install. The exit
// status: 0, also when none is found; 1 when the devices cannot be listed.
int probe(std::FILE* out);

} // namespace usb
