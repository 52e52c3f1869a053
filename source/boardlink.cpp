// SPDX-License-Identifier: MIT

#include "source/boardlink.h"

#include "protocol/pipes.h"

#include <algorithm>

BoardLink::BoardLink() : BoardLink(platform::systemDeviceRegistry())
{
}

BoardLink::BoardLink(platform::DeviceRegistry& registry) : m_usb(registry)
{
    m_usb.SetGuid(protocol::BoardInterfaceClass);
}

BoardLink::~BoardLink()
{
    close();
}

bool BoardLink::findDevice()
{
    return m_usb.FindDevice() != 0;
}

bool BoardLink::openReadPipe()
{
    m_hRead = m_usb.OpenPipe(protocol::ReadPipeName);
    return m_hRead != platform::InvalidHandle;
}

bool BoardLink::openWritePipe()
{
    m_hWrite = m_usb.OpenPipe(protocol::WritePipeName);
    return m_hWrite != platform::InvalidHandle;
}

bool BoardLink::anyPipeOpen() const
{
    return platform::isOpen(m_hRead) || platform::isOpen(m_hWrite);
}

// Nulling the handles lets close run again, as the destructor does after the exit path, without
// closing a handle twice.
void BoardLink::close()
{
    if (platform::isOpen(m_hWrite))
        platform::closeHandle(m_hWrite);
    m_hWrite = nullptr;
    if (platform::isOpen(m_hRead))
        platform::closeHandle(m_hRead);
    m_hRead = nullptr;
}

void BoardLink::storeCommandWord(std::uint32_t word)
{
    // The lock keeps a reader or writeCommand on another thread from seeing the word half stored.
    std::lock_guard lock(m_reportLock);
    protocol::storeCommandWord(m_txReport, word);
}

void BoardLink::storeTimeout(std::int32_t timeout)
{
    std::lock_guard lock(m_reportLock);
    protocol::storeTimeout(m_txReport, timeout);
}

void BoardLink::storeTimeoutPowerUp(std::int32_t timeoutPowerUp)
{
    std::lock_guard lock(m_reportLock);
    protocol::storeTimeoutPowerUp(m_txReport, timeoutPowerUp);
}

BoardLink::Transfer BoardLink::writeCommand(const CommandFields& fields,
                                            std::optional<std::chrono::milliseconds> limit)
{
    // A private copy for the transfer: once the lock is released, other threads may read or change
    // the block while the write is still waiting on the board.
    protocol::Report tx;
    {
        std::lock_guard lock(m_reportLock);
        protocol::storeTimeout(m_txReport, fields.timeout);
        protocol::storeTimeoutPowerUp(m_txReport, fields.timeoutPowerUp);
        protocol::storeOption(m_txReport, protocol::StartOnLaunchOffset, fields.startOnLaunch);
        protocol::storeOption(m_txReport, protocol::MinimizeOnLaunchOffset, fields.minimizeOnLaunch);
        protocol::storeOption(m_txReport, protocol::StartOnPowerUpOffset, fields.startOnPowerUp);
        for (std::size_t i = 0; i < protocol::OutputCount; ++i)
            protocol::storeOutput(m_txReport, i, fields.outputs[i]);
        protocol::storeByte42(m_txReport);
        std::copy_n(m_txReport, protocol::ReportSize, tx.begin());
    }
    // The word is the one last given to storeCommandWord, since this method does not set it. It is
    // read from the copy, so the flag below follows what is really sent even if another thread
    // stores a new word now.
    const std::uint32_t word = protocol::commandWord(tx.data());
    if (word == protocol::WD_CMD_RUN)
        m_mayBeArmed = true;
    Transfer transfer;
    if (limit)
        platform::writeFile(m_hWrite, tx.data(), protocol::ReportSize, &transfer.count, *limit);
    else
        platform::writeFile(m_hWrite, tx.data(), protocol::ReportSize, &transfer.count);
    // Covers a write that failed outright as well as one cut short.
    if (transfer.count != protocol::ReportSize) {
        m_bWriteError = 1;
        transfer.failed = true;
    } else if (word == protocol::WD_CMD_STOP) {
        // Lowered only after a whole STOP went out; a short one leaves the flag up, so stopIfArmed
        // can still try again.
        m_mayBeArmed = false;
    }
    return transfer;
}

BoardLink::Transfer BoardLink::readStatus(std::optional<std::chrono::milliseconds> limit)
{
    protocol::Report rx{};
    Transfer transfer;
    if (limit)
        platform::readFile(m_hRead, rx.data(), protocol::ReportSize, &transfer.count, *limit);
    else
        platform::readFile(m_hRead, rx.data(), protocol::ReportSize, &transfer.count);
    {
        std::lock_guard lock(m_reportLock);
        // Copies just the bytes that came: after a read of 10 bytes, bytes 10 to 63 of the block
        // still hold the earlier report.
        std::copy_n(rx.begin(), transfer.count, m_rxReport);
    }
    // Told once: a later short read finds the flag raised.
    if (transfer.count != protocol::ReportSize && m_bReadError == 0) {
        m_bReadError = 1;
        transfer.failed = true;
    }
    return transfer;
}

bool BoardLink::stopIfArmed(const CommandFields& fields, std::chrono::milliseconds limit)
{
    // False here means there was nothing to stop, so callers cannot take a false result alone as a
    // failed write.
    if (!m_mayBeArmed || !anyPipeOpen())
        return false;
    // The word stays STOP in the command report afterwards, so a later run needs its own
    // storeCommandWord first.
    storeCommandWord(protocol::WD_CMD_STOP);
    return !writeCommand(fields, limit).failed;
}

protocol::Report BoardLink::status() const
{
    return copyOut(m_rxReport);
}

protocol::Report BoardLink::command() const
{
    return copyOut(m_txReport);
}

protocol::Report BoardLink::copyOut(const std::uint8_t* report) const
{
    protocol::Report bytes;
    // Held for the copy alone, so the caller gets its own snapshot and can decode it without the
    // lock. The mutex is not recursive: calling status or command while holding reportLock would
    // deadlock.
    std::lock_guard lock(m_reportLock);
    std::copy_n(report, protocol::ReportSize, bytes.begin());
    return bytes;
}
