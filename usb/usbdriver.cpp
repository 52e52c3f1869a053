// SPDX-License-Identifier: MIT

#include "usb/usbdriver.h"

#include "usb/markedboard.h"

#include <cstdio>

namespace usb {

UsbDriver::UsbDriver(UsbContext& context) : m_context(context)
{
}

UsbDriver::~UsbDriver()
{
    if (m_registered)
        libusb_hotplug_deregister_callback(m_context.get(), m_callback);
    m_boards.clear();
    for (const Notice& notice : m_notices)
        libusb_unref_device(notice.device);
}

bool UsbDriver::start(std::string* error)
{
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        *error = "this libusb cannot tell when devices come and go";
        return false;
    }
    const int result = libusb_hotplug_register_callback(
        m_context.get(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &UsbDriver::onHotplug, this, &m_callback);
    if (result != LIBUSB_SUCCESS) {
        *error = "cannot watch USB devices: " + usbError(result);
        return false;
    }
    m_registered = true;
    return true;
}

int LIBUSB_CALL UsbDriver::onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event event,
                                     void* self)
{
    // Opening a device is no work for libusb's own thread: the notice goes to ours.
    auto* driver = static_cast<UsbDriver*>(self);
    {
        std::lock_guard lock(driver->m_mutex);
        driver->m_notices.push_back({event, libusb_ref_device(device)});
    }
    driver->m_notice.signal();
    return 0;
}

void UsbDriver::handleHotplug()
{
    m_notice.drain();
    for (;;) {
        Notice notice;
        {
            std::lock_guard lock(m_mutex);
            if (m_notices.empty())
                return;
            notice = m_notices.front();
            m_notices.pop_front();
        }
        if (notice.event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
            arrived(notice.device);
        else
            left(notice.device);
        libusb_unref_device(notice.device);
    }
}

std::string UsbDriver::instanceName(const std::string& sysname)
{
    // The kernel's port path is digits, dots and dashes; anything else could not name a directory safely.
    std::string name = "usb-" + sysname;
    for (char& c : name) {
        const bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          c == '.' || c == '-' || c == '_';
        if (!safe)
            c = '_';
    }
    return name;
}

void UsbDriver::arrived(libusb_device* device)
{
    if (m_boards.contains(device))
        return;
    const int bus = libusb_get_bus_number(device);
    const int address = libusb_get_device_address(device);
    const std::optional<MarkedBoard> marked = findMarkedBoard(bus, address);
    if (!marked)
        return;
    // A board that leaves while it is being opened makes libusb answer "no device" at any step here.
    const char* const node = marked->node.c_str();
    bool gone = false;
    const std::optional<BoardInterface> interface = findBoardInterface(device, &gone);
    if (!interface && !gone) {
        std::fprintf(
            stderr,
            "tolvane-usb: %s is marked as a board but has no interface with one bulk IN and one bulk "
            "OUT endpoint of 64 bytes; not served\n",
            node);
        return;
    }
    UsbBoard::Failure failure = UsbBoard::Failure::Gone; // so far, when there was no interface to read
    std::string error;
    std::unique_ptr<UsbBoard> board;
    if (interface)
        board = UsbBoard::open(device, *interface, instanceName(marked->sysname), &failure, &error);
    if (!board) {
        switch (failure) {
        case UsbBoard::Failure::Gone:
            std::fprintf(stderr, "tolvane-usb: %s: the board was unplugged while it was being opened\n",
                         node);
            break;
        case UsbBoard::Failure::AccessDenied:
            // The desktop rule gives the board to the user at the seat, the system rule to the system user
            // the system service runs as: either may be missing, or be the other one.
            std::fprintf(
                stderr,
                "tolvane-usb: %s: permission denied; the board's udev rule must give it to this user: "
                "TAG+=\"uaccess\" (the desktop rule) for the user at the seat, OWNER=\"tolvane\" "
                "(the system rule) for the system service (see tolvane-usb --probe); then replug the "
                "board\n",
                node);
            break;
        case UsbBoard::Failure::Other:
            std::fprintf(stderr, "tolvane-usb: %s: %s; not served\n", node, error.c_str());
            break;
        }
        return;
    }
    std::printf("tolvane-usb: serving %s at %s\n", marked->node.c_str(), board->devicePath().c_str());
    std::fflush(stdout);
    m_boards.emplace(board->device(), std::move(board));
}

void UsbDriver::left(libusb_device* device)
{
    const auto found = m_boards.find(device);
    if (found == m_boards.end())
        return;
    const std::string path = found->second->devicePath();
    m_boards.erase(found);
    std::printf("tolvane-usb: board gone, %s withdrawn\n", path.c_str());
    std::fflush(stdout);
}

} // namespace usb
