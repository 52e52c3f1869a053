// SPDX-License-Identifier: MIT

#include "usb/usbcontext.h"

namespace usb {

// Runs libusb's event loop on a dedicated thread from startEvents until destruction, with
// m_stopping as the shared flag that ends it.
UsbContext::UsbContext(std::string* error)
{
    if (const int result = libusb_init(&m_context); result != LIBUSB_SUCCESS) {
        // Null marks the failed start: operator bool gives false and the destructor skips
        // libusb_exit.
        m_context = nullptr;
        *error = "libusb cannot start: " + usbError(result);
    }
}

UsbContext::~UsbContext()
{
    if (m_events.joinable()) {
        // Set before the interrupt, so the woken loop sees it and does not wait again.
        m_stopping = true;
        // Without it the thread would sleep out libusb's own poll time-out.
        libusb_interrupt_event_handler(m_context);
        m_events.join();
    }
    if (m_context)
        libusb_exit(m_context);
}

void UsbContext::startEvents()
{
    m_events = std::thread(&UsbContext::handleEvents, this);
}

void UsbContext::handleEvents()
{
    while (!m_stopping)
        libusb_handle_events_completed(m_context, nullptr);
}

std::string usbError(int code)
{
    return libusb_strerror(code);
}

} // namespace usb
