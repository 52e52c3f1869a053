// SPDX-License-Identifier: MIT

#pragma once

#include "driver/device.h"
#include "driver/pipeserver.h"
#include "usb/boardinterface.h"

#include <libusb.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace usb {

// One board on the bus, opened, its interface claimed, and published in the registry: each read on the
// read pipe is one bulk IN transfer, each write on the write pipe one bulk OUT transfer. A transfer that
// stalls, overflows or fails on the bus is tried once more, after clearing the endpoint's halt; one that
// still does not complete normally, or that ended because the board or its client left, moves 0 bytes.
// A client has one transfer at a time on a pipe: one it asks for while another is in flight moves 0.
class UsbBoard final : public driver::Device
{
public:
    enum class Failure
    {
        Other,
        AccessDenied, // the user may not open its device node
        Gone,         // it left the bus while being opened
    };
    // Null with the reason when the board cannot be served. The device stays referenced while served.
    static std::unique_ptr<UsbBoard> open(libusb_device* device, const BoardInterface& interface,
                                          const std::string& instance, Failure* failure, std::string* error);
    // Withdraws the board: transfers in flight answer 0 bytes, the entry leaves the registry, and the
    // board is given back once libusb has returned every transfer.
    ~UsbBoard() override;
    UsbBoard(const UsbBoard&) = delete;
    UsbBoard& operator=(const UsbBoard&) = delete;

    libusb_device* device() const { return m_device; }
    const std::string& devicePath() const { return m_devicePath; }

    std::optional<driver::Packet> read(const driver::Request& request) override;
    std::optional<std::uint32_t> write(const driver::Request& request, const driver::Packet& packet) override;
    void cancel(driver::TransferId id) override;

private:
    struct Transfer;
    struct TransferDeleter
    {
        void operator()(Transfer* transfer) const;
    };

    UsbBoard(libusb_device* device, libusb_device_handle* handle, const BoardInterface& interface);
    // False when the transfer could not start: the caller answers 0 bytes at once.
    bool submit(const driver::Request& request, std::uint8_t endpoint, const driver::Packet* packet);
    // True when it went to the board again.
    bool retry(Transfer& transfer);
    void finish(Transfer& transfer);
    static void LIBUSB_CALL onTransferDone(libusb_transfer* transfer);

    libusb_device* const m_device;
    libusb_device_handle* const m_handle;
    const BoardInterface m_interface;
    std::string m_devicePath;

    std::mutex m_mutex;
    std::condition_variable m_allReturned;
    std::unordered_map<driver::TransferId, std::unique_ptr<Transfer, TransferDeleter>> m_inFlight;
    // An endpoint whose transfer failed is cleared before the next: one that stalled takes nothing until
    // then.
    bool m_inHalted = false;
    bool m_outHalted = false;
    // Null once withdrawn: answers after that reach nobody.
    std::unique_ptr<driver::PipeServer> m_server;
};

} // namespace usb
