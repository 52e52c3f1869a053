// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/wakeup.h"
#include "usb/usbboard.h"
#include "usb/usbcontext.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace usb {

// Serves every board udev marked, as boards come and go. Hotplug notices arrive on the event thread and
// are handled on the caller's thread, which opens and withdraws boards. What it does goes to stdout as
// lines, what goes wrong to stderr.
class UsbDriver
{
public:
    explicit UsbDriver(UsbContext& context);
    // Withdraws every board; the context's event thread must still run.
    ~UsbDriver();
    UsbDriver(const UsbDriver&) = delete;
    UsbDriver& operator=(const UsbDriver&) = delete;

    // Registers for hotplug; the devices present already come as arrivals.
    bool start(std::string* error);
    // Readable when hotplug notices wait for handleHotplug.
    int noticeFd() const { return m_notice.fd(); }
    void handleHotplug();

    // The registry name of the board at this port: the same across replugging and restarts.
    static std::string instanceName(const std::string& sysname);

private:
    struct Notice
    {
        libusb_hotplug_event event;
        libusb_device* device; // referenced while queued
    };

    static int LIBUSB_CALL onHotplug(libusb_context* context, libusb_device* device,
                                     libusb_hotplug_event event, void* self);
    void arrived(libusb_device* device);
    void left(libusb_device* device);

    UsbContext& m_context;
    bool m_registered = false;
    libusb_hotplug_callback_handle m_callback = 0;
    const platform::WakeUp m_notice;
    std::mutex m_mutex;
    std::deque<Notice> m_notices;
    std::map<libusb_device*, std::unique_ptr<UsbBoard>> m_boards;
};

} // namespace usb
