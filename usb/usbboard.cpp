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
    driver::ClientId client;
    libusb_transfer* usb;
    std::array<unsigned char, protocol::MaxPacketSize> buffer{};
    bool retried = false;   // the event thread's
    bool cancelled = false; // under the board's mutex
};

namespace {

// What a glitch on the bus gives: a stall, babble, or a transaction the host controller gave up on.
// A board that left, or a transfer cancelled, is no glitch.
bool transient(libusb_transfer_status status)
{
    return status == LIBUSB_TRANSFER_STALL || status == LIBUSB_TRANSFER_OVERFLOW ||
           status == LIBUSB_TRANSFER_ERROR;
}

} // namespace

void UsbBoard::TransferDeleter::operator()(Transfer* transfer) const
{
    libusb_free_transfer(transfer->usb);
    delete transfer;
}

std::unique_ptr<UsbBoard> UsbBoard::open(libusb_device* device, const BoardInterface& interface,
                                         const std::string& instance, Failure* failure, std::string* error)
{
    *failure = Failure::Other;
    libusb_device_handle* handle = nullptr;
    if (const int result = libusb_open(device, &handle); result != LIBUSB_SUCCESS) {
        if (result == LIBUSB_ERROR_ACCESS)
            *failure = Failure::AccessDenied;
        else if (result == LIBUSB_ERROR_NO_DEVICE)
            *failure = Failure::Gone;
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
        if (result == LIBUSB_ERROR_NO_DEVICE)
            *failure = Failure::Gone;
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
    if (submit(request, m_interface.inEndpoint, nullptr))
        return std::nullopt;
    return driver::Packet{};
}

std::optional<std::uint32_t> UsbBoard::write(const driver::Request& request, const driver::Packet& packet)
{
    if (submit(request, m_interface.outEndpoint, &packet))
        return std::nullopt;
    return 0;
}

void UsbBoard::cancel(driver::TransferId id)
{
    std::lock_guard lock(m_mutex);
    // The callback still comes, and frees the transfer; a late answer is dropped by the server. One
    // between its failure and its second try is not tried again.
    if (const auto found = m_inFlight.find(id); found != m_inFlight.end()) {
        found->second->cancelled = true;
        libusb_cancel_transfer(found->second->usb);
    }
}

bool UsbBoard::submit(const driver::Request& request, std::uint8_t endpoint, const driver::Packet* packet)
{
    const bool in = endpoint & LIBUSB_ENDPOINT_IN;
    bool halted;
    {
        std::lock_guard lock(m_mutex);
        // One transfer at a time per client and pipe, as the program asks for them: the board answers
        // transfers in order, so a client that asks again before its answer came would queue transfers
        // that take the answers meant for other clients. Only this thread adds transfers, so none of this
        // client's can appear before the one below.
        if (std::any_of(m_inFlight.begin(), m_inFlight.end(),
                        [&](const auto& entry) { return entry.second->client == request.client; }))
            return false;
        halted = std::exchange(in ? m_inHalted : m_outHalted, false);
    }
    // A stalled endpoint stays stalled until cleared: the next transfer would stall again. After other
    // failures the clearing puts the data toggles back in step. Should it fail, that transfer tells.
    if (halted)
        libusb_clear_halt(m_handle, endpoint);

    libusb_transfer* usb = libusb_alloc_transfer(0);
    if (!usb)
        return false;
    std::unique_ptr<Transfer, TransferDeleter> transfer(new Transfer{this, request.id, request.client, usb});
    int length = static_cast<int>(protocol::MaxPacketSize);
    if (packet) {
        std::copy_n(packet->bytes.begin(), packet->size, transfer->buffer.begin());
        length = static_cast<int>(packet->size);
    }
    libusb_fill_bulk_transfer(usb, m_handle, endpoint, transfer->buffer.data(), length,
                              &UsbBoard::onTransferDone, transfer.get(), 0);
    // In the map before it starts: its callback may come before submit returns.
    std::lock_guard lock(m_mutex);
    m_inFlight.emplace(request.id, std::move(transfer));
    if (libusb_submit_transfer(usb) == LIBUSB_SUCCESS)
        return true;
    m_inFlight.erase(request.id);
    return false;
}

bool UsbBoard::retry(Transfer& transfer)
{
    libusb_transfer& usb = *transfer.usb;
    // Once only, and for a write only when the board took none of it: a stall on OUT is the board
    // refusing the packet. After a transaction error the host saw no handshake, so the board may have
    // taken the packet and lost only its acknowledgement; a command report carries the board's whole
    // state, so taking it twice only feeds the watchdog once more.
    if (transfer.retried || !transient(usb.status) ||
        (!(usb.endpoint & LIBUSB_ENDPOINT_IN) && usb.actual_length != 0))
        return false;
    transfer.retried = true;
    // Clears a stall, and resets the data toggle at both ends, which a failed transaction may have left
    // out of step. A blocking control request on the event thread; it is short, and only after a glitch.
    libusb_clear_halt(m_handle, usb.endpoint);
    std::lock_guard lock(m_mutex);
    // Not for a client that left, nor on a board being withdrawn: nobody waits for the answer.
    return m_server && !transfer.cancelled && libusb_submit_transfer(&usb) == LIBUSB_SUCCESS;
}

void LIBUSB_CALL UsbBoard::onTransferDone(libusb_transfer* usb)
{
    auto* transfer = static_cast<Transfer*>(usb->user_data);
    transfer->board->finish(*transfer);
}

void UsbBoard::finish(Transfer& transfer)
{
    if (retry(transfer))
        return;
    const libusb_transfer& usb = *transfer.usb;
    const bool in = usb.endpoint & LIBUSB_ENDPOINT_IN;
    // Stalled, cancelled, overflowed, failed or gone: nothing moved.
    const std::size_t moved = usb.status == LIBUSB_TRANSFER_COMPLETED
                                  ? static_cast<std::size_t>(std::clamp(usb.actual_length, 0, usb.length))
                                  : 0;
    std::lock_guard lock(m_mutex);
    if (transient(usb.status))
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
