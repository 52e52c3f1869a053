// SPDX-License-Identifier: MIT

#include "usb/usbboard.h"

#include "protocol/pipes.h"
#include "usb/usbcontext.h"

#include <algorithm>
#include <array>
#include <utility>

namespace usb {

struct UsbBoard::Transfer
{
    UsbBoard* board;
    driver::TransferId id;
    libusb_transfer* usb;
    std::array<unsigned char, protocol::MaxPacketSize> buffer{};
};

void UsbBoard::TransferDeleter::operator()(Transfer* transfer) const
{
    libusb_free_transfer(transfer->usb);
    delete transfer;
}

std::unique_ptr<UsbBoard> UsbBoard::open(libusb_device* device, const BoardInterface& interface,
                                         const std::string& instance, bool* accessDenied, std::string* error)
{
    *accessDenied = false;
    libusb_device_handle* handle = nullptr;
    if (const int result = libusb_open(device, &handle); result != LIBUSB_SUCCESS) {
        *accessDenied = result == LIBUSB_ERROR_ACCESS;
        *error = "cannot open the device: " + usbError(result);
        return nullptr;
    }
    // A kernel driver that took the interface has to let go of it; the device was not ours before.
    int result = LIBUSB_SUCCESS;
    if (libusb_kernel_driver_active(handle, interface.number) == 1)
        result = libusb_detach_kernel_driver(handle, interface.number);
    if (result == LIBUSB_SUCCESS)
        result = libusb_claim_interface(handle, interface.number);
    if (result != LIBUSB_SUCCESS) {
        *error = "cannot claim interface " + std::to_string(interface.number) + ": " + usbError(result);
        libusb_close(handle);
        return nullptr;
    }
    std::unique_ptr<UsbBoard> board(new UsbBoard(device, handle, interface));
    auto published = driver::PublishedInterface::publish(protocol::BoardInterfaceClass, instance, error);
    if (!published)
        return nullptr;
    board->m_devicePath = published->devicePath();
    {
        // Its thread may start a transfer, whose callback answers through it, before the assignment ends.
        std::lock_guard lock(board->m_mutex);
        board->m_server = std::make_unique<driver::PipeServer>(std::move(published), *board);
    }
    return board;
}

UsbBoard::UsbBoard(libusb_device* device, libusb_device_handle* handle, const BoardInterface& interface)
    : m_device(libusb_ref_device(device)), m_handle(handle), m_interface(interface)
{
}

UsbBoard::~UsbBoard()
{
    std::unique_ptr<driver::PipeServer> server;
    {
        std::lock_guard lock(m_mutex);
        // Clients waiting on a transfer learn now that it moved nothing, before their connection closes.
        if (m_server) {
            for (const auto& [id, transfer] : m_inFlight) {
                if (transfer->usb->endpoint & LIBUSB_ENDPOINT_IN)
                    m_server->completeRead(id, {});
                else
                    m_server->completeWrite(id, 0);
            }
        }
        server = std::move(m_server);
    }
    server.reset();
    {
        // libusb owns a transfer until its callback: nothing may be freed before then.
        std::unique_lock lock(m_mutex);
        for (const auto& [id, transfer] : m_inFlight)
            libusb_cancel_transfer(transfer->usb);
        m_allReturned.wait(lock, [this] { return m_inFlight.empty(); });
    }
    libusb_release_interface(m_handle, m_interface.number);
    libusb_close(m_handle);
    libusb_unref_device(m_device);
}

std::optional<driver::Packet> UsbBoard::read(const driver::Request& request)
{
    if (submit(request.id, m_interface.inEndpoint, nullptr))
        return std::nullopt;
    return driver::Packet{};
}

std::optional<std::uint32_t> UsbBoard::write(const driver::Request& request, const driver::Packet& packet)
{
    if (submit(request.id, m_interface.outEndpoint, &packet))
        return std::nullopt;
    return 0;
}

void UsbBoard::cancel(driver::TransferId id)
{
    std::lock_guard lock(m_mutex);
    // The callback still comes, and frees the transfer; a late answer is dropped by the server.
    if (const auto found = m_inFlight.find(id); found != m_inFlight.end())
        libusb_cancel_transfer(found->second->usb);
}

bool UsbBoard::submit(driver::TransferId id, std::uint8_t endpoint, const driver::Packet* packet)
{
    const bool in = endpoint & LIBUSB_ENDPOINT_IN;
    bool halted;
    {
        std::lock_guard lock(m_mutex);
        halted = std::exchange(in ? m_inHalted : m_outHalted, false);
    }
    // A stalled endpoint stays stalled until cleared: the next transfer would stall again. Should the
    // clearing fail, that transfer tells.
    if (halted)
        libusb_clear_halt(m_handle, endpoint);

    libusb_transfer* usb = libusb_alloc_transfer(0);
    if (!usb)
        return false;
    std::unique_ptr<Transfer, TransferDeleter> transfer(new Transfer{this, id, usb});
    int length = static_cast<int>(protocol::MaxPacketSize);
    if (packet) {
        std::copy_n(packet->bytes.begin(), packet->size, transfer->buffer.begin());
        length = static_cast<int>(packet->size);
    }
    libusb_fill_bulk_transfer(usb, m_handle, endpoint, transfer->buffer.data(), length,
                              &UsbBoard::onTransferDone, transfer.get(), 0);
    // In the map before it starts: its callback may come before submit returns.
    std::lock_guard lock(m_mutex);
    m_inFlight.emplace(id, std::move(transfer));
    if (libusb_submit_transfer(usb) == LIBUSB_SUCCESS)
        return true;
    m_inFlight.erase(id);
    return false;
}

void LIBUSB_CALL UsbBoard::onTransferDone(libusb_transfer* usb)
{
    auto* transfer = static_cast<Transfer*>(usb->user_data);
    transfer->board->finish(*transfer);
}

void UsbBoard::finish(Transfer& transfer)
{
    const libusb_transfer& usb = *transfer.usb;
    const bool in = usb.endpoint & LIBUSB_ENDPOINT_IN;
    // Stalled, cancelled, overflowed, failed or gone: nothing moved.
    const std::size_t moved = usb.status == LIBUSB_TRANSFER_COMPLETED
                                  ? static_cast<std::size_t>(std::clamp(usb.actual_length, 0, usb.length))
                                  : 0;
    std::lock_guard lock(m_mutex);
    if (usb.status == LIBUSB_TRANSFER_STALL)
        (in ? m_inHalted : m_outHalted) = true;
    if (m_server) {
        if (in) {
            driver::Packet packet;
            std::copy_n(transfer.buffer.begin(), moved, packet.bytes.begin());
            packet.size = moved;
            m_server->completeRead(transfer.id, packet);
        } else {
            m_server->completeWrite(transfer.id, static_cast<std::uint32_t>(moved));
        }
    }
    m_inFlight.erase(transfer.id);
    if (m_inFlight.empty())
        m_allReturned.notify_all();
}

} // namespace usb
