// SPDX-License-Identifier: MIT

#include "usb/boardinterface.h"

#include "protocol/pipes.h"

namespace usb {

namespace {

// Picks out the interface of a USB device that carries the board's two pipes, by the shape of its
// endpoints and not by its ids. findBoardInterface walks the interfaces of the active
// configuration and hands the first setting of each to matchInterface, which accepts exactly one
// bulk IN and one bulk OUT endpoint of the report's size. Other endpoint types are ignored, but a
// bulk endpoint of another size rules the interface out.
std::optional<BoardInterface> matchInterface(const libusb_interface_descriptor& descriptor)
{
    BoardInterface found{descriptor.bInterfaceNumber, 0, 0};
    int in = 0;
    int out = 0;
    for (int i = 0; i < descriptor.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = descriptor.endpoint[i];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        // The low 11 bits are the size; the bits above count extra transactions of high-speed endpoints.
        if (static_cast<std::size_t>(endpoint.wMaxPacketSize & 0x7FF) != protocol::MaxPacketSize)
            return std::nullopt;
        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
            found.inEndpoint = endpoint.bEndpointAddress;
            ++in;
        } else {
            found.outEndpoint = endpoint.bEndpointAddress;
            ++out;
        }
    }
    // A second endpoint in one direction overwrites the address kept before, so the counts decide:
    // two IN and one OUT give in == 2, and nothing is returned.
    if (in != 1 || out != 1)
        return std::nullopt;
    return found;
}

} // namespace

std::optional<BoardInterface> findBoardInterface(libusb_device* device, bool* gone)
{
    libusb_config_descriptor* config = nullptr;
    const int result = libusb_get_active_config_descriptor(device, &config);
    if (gone)
        *gone = result == LIBUSB_ERROR_NO_DEVICE;
    if (result != LIBUSB_SUCCESS)
        return std::nullopt;
    std::optional<BoardInterface> found;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        // The first setting is the one in use after claiming.
        if (interface.num_altsetting > 0)
            found = matchInterface(interface.altsetting[0]);
    }
    // The result holds copies of the numbers, so it outlives the descriptor freed here.
    libusb_free_config_descriptor(config);
    return found;
}

} // namespace usb
