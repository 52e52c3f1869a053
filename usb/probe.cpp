// SPDX-License-Identifier: MIT

#include "usb/probe.h"

#include "usb/boardinterface.h"
#include "usb/markedboard.h"
#include "usb/usbcontext.h"

#include <string>

namespace usb {

// Lists on the given stream each USB device whose endpoints fit the board, with a udev rule line
// that would mark it, while errors go to standard error. Candidates come from findBoardInterface,
// since no mark exists yet, and the rule sets the same property that findMarkedBoard looks for. It
// returns 1 when libusb cannot start or list devices, and 0 otherwise, even with nothing found.
int probe(std::FILE* out)
{
    std::string error;
    UsbContext context(&error);
    if (!context) {
        std::fprintf(stderr, "tolvane-usb: %s\n", error.c_str());
        return 1;
    }
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &devices);
    if (count < 0) {
        std::fprintf(stderr, "tolvane-usb: cannot list USB devices: %s\n",
                     usbError(static_cast<int>(count)).c_str());
        return 1;
    }
    int found = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        // A device that left since the listing fails one of these calls and is skipped like one
        // that does not fit.
        if (!findBoardInterface(devices[i]) ||
            libusb_get_device_descriptor(devices[i], &descriptor) != LIBUSB_SUCCESS)
            continue;
        ++found;
        std::fprintf(out, "%04x:%04x bus %03d device %03d\n", descriptor.idVendor, descriptor.idProduct,
                     libusb_get_bus_number(devices[i]), libusb_get_device_address(devices[i]));
        std::fprintf(out,
                     "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTRS{idVendor}==\"%04x\", "
                     "ATTRS{idProduct}==\"%04x\", ENV{%s}=\"1\", TAG+=\"uaccess\", TAG+=\"systemd\", "
                     "ENV{SYSTEMD_USER_WANTS}+=\"tolvane-usb.service\"\n",
                     descriptor.idVendor, descriptor.idProduct, BoardProperty);
    }
    // The 1 also drops the list's reference on each device, which must happen before the context
    // goes at the return.
    libusb_free_device_list(devices, 1);
    if (found == 0)
        std::fprintf(
            out, "no USB device has an interface with one bulk IN and one bulk OUT endpoint of 64 bytes\n");
    else
        std::fprintf(out,
                     "the board's line goes into /etc/udev/rules.d/70-tolvane-board.rules; then replug it\n");
    return 0;
}

} // namespace usb
