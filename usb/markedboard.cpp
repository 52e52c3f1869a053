// SPDX-License-Identifier: MIT

#include "usb/markedboard.h"

#include <libudev.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace usb {

namespace {

// Looks up, through libudev, the device node and port path of the marked board at a given bus
// number and device address. findMarkedBoard lets udev narrow the scan to the usb subsystem and
// the board property, then checks each hit's type and its sysfs numbers with attributeIs. UdevPtr
// drops each libudev reference on every way out, early returns included.
struct UdevDeleter
{
    void operator()(udev* context) const { udev_unref(context); }
    void operator()(udev_enumerate* enumeration) const { udev_enumerate_unref(enumeration); }
    void operator()(udev_device* device) const { udev_device_unref(device); }
};
template <typename T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Compares as numbers, not as text; a missing attribute or one that does not start with a number
// matches nothing.
bool attributeIs(udev_device* device, const char* name, int value)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (!text)
        return false;
    int parsed = -1;
    const char* end = text + std::strlen(text);
    const auto result = std::from_chars(text, end, parsed);
    return result.ec == std::errc() && parsed == value;
}

} // namespace

std::optional<MarkedBoard> findMarkedBoard(int bus, int address)
{
    const UdevPtr<udev> context(udev_new());
    if (!context)
        return std::nullopt;
    const UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
    if (!enumeration || udev_enumerate_add_match_subsystem(enumeration.get(), "usb") < 0 ||
        udev_enumerate_add_match_property(enumeration.get(), BoardProperty, "1") < 0 ||
        udev_enumerate_scan_devices(enumeration.get()) < 0)
        return std::nullopt;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration.get()))
    {
        const UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        // The scan yields only paths, so a device unplugged since then can no longer be opened and
        // is passed over.
        if (!device)
            continue;
        const char* type = udev_device_get_devtype(device.get());
        const char* node = udev_device_get_devnode(device.get());
        const char* sysname = udev_device_get_sysname(device.get());
        // The usb subsystem also lists interfaces, with devtype usb_interface; only the whole
        // device has the node a driver opens.
        if (!type || std::strcmp(type, "usb_device") != 0 || !node || !sysname)
            continue;
        if (attributeIs(device.get(), "busnum", bus) && attributeIs(device.get(), "devnum", address))
            return MarkedBoard{sysname, node};
    }
    return std::nullopt;
}

} // namespace usb
