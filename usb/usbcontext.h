// SPDX-License-Identifier: MIT

#pragma once

#include <libusb.h>

#include <atomic>
#include <string>
#include <thread>

namespace usb {

// A libusb context and the one thread that handles its events: every transfer callback and hotplug
// notice runs on that thread.
class UsbContext
{
public:
    // Null context (and the reason in error) when libusb cannot start.
    explicit UsbContext(std::string* error);
    // Stops the event thread, then ends the context: everything opened on it must be closed by then.
    ~UsbContext();
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

    libusb_context* get() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

    // Starts handling events; call once, after anything registered with the context must see them.
    void startEvents();

private:
    void handleEvents();

    libusb_context* m_context = nullptr;
    std::atomic<bool> m_stopping = false;
    std::thread m_events;
};

// libusb's words for an error code, for messages.
std::string usbError(int code);

} // namespace usb
