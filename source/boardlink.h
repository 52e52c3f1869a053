// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/deviceregistry.h"
#include "platform/os/pipehandle.h"
#include "protocol/report.h"
#include "source/usbif.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// The program's link to the board: its two pipes, the report block (the status report followed by the
// command report) and the flags the window and the worker share. The window's thread opens and closes
// the pipes while no worker runs; the worker moves the reports. The block's lock is never held over a
// transfer, so a worker ended by force inside one leaves it free.
class BoardLink
{
public:
    // What a command report carries besides its word, as the window showed it when the cycle read it.
    struct CommandFields
    {
        std::int32_t timeout = 0;
        std::int32_t timeoutPowerUp = 0;
        bool startOnLaunch = false;
        bool minimizeOnLaunch = false;
        bool startOnPowerUp = false;
        std::array<bool, protocol::OutputCount> outputs{};
    };

    // One transfer: the bytes moved, and whether it raised its error flag (the caller then tells the user).
    struct Transfer
    {
        std::uint32_t count = 0;
        bool failed = false;
    };

    BoardLink();
    // Discovery through another registry.
    explicit BoardLink(platform::DeviceRegistry& registry);
    // Closes the pipes if the exit path has not.
    ~BoardLink();
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    // False when no board of the class is present.
    bool findDevice();
    // The board findDevice found.
    const char* devicePath() const { return m_usb.devicePath(); }
    // False when the pipe cannot be opened; its handle then holds InvalidHandle.
    bool openReadPipe();
    bool openWritePipe();
    bool anyPipeOpen() const;
    // The write pipe first, then the read pipe; both null afterwards.
    void close();

    void storeCommandWord(std::uint32_t word);
    void storeTimeout(std::int32_t timeout);
    void storeTimeoutPowerUp(std::int32_t timeoutPowerUp);
    // Fills the command report's fields and byte 42, then writes it, within limit when given; a short write
    // raises m_bWriteError.
    Transfer writeCommand(const CommandFields& fields,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Reads a status report into the block, as many bytes as came; a short read raises m_bReadError once.
    // With a limit, a board that has not answered within it reads 0, and the read pipe moves nothing more.
    Transfer readStatus(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // One stop command from a thread where no worker transfers, when a run command of ours may have armed
    // the board and a pipe is open; within limit, as a board that does not answer must not keep the
    // session's end or the sleep waiting. True when the board took it.
    bool stopIfArmed(const CommandFields& fields, std::chrono::milliseconds limit);

    // Whether the board may be armed by us: a RUN went out, and the board has taken no STOP since. A
    // RUN counts from the moment it is sent, as a write cut short may still have reached the board.
    bool mayBeArmed() const { return m_mayBeArmed; }

    protocol::Report status() const;
    protocol::Report command() const;

    // For the hex view, which reads the block under the same lock.
    const std::uint8_t* reportBlock() const { return m_rxReport; }
    std::mutex& reportLock() const { return m_reportLock; }

    std::atomic<int> m_bStarted{0};
    std::atomic<int> m_bRun{0};
    std::atomic<int> m_bReadError{0};
    std::atomic<int> m_bWriteError{0};

private:
    protocol::Report copyOut(const std::uint8_t* report) const;

    CUsbIF m_usb;
    std::array<std::uint8_t, protocol::BlockSize> m_reportBlock{};
    std::uint8_t* const m_rxReport = m_reportBlock.data();
    std::uint8_t* const m_txReport = m_reportBlock.data() + protocol::ReportSize;
    mutable std::mutex m_reportLock;
    std::atomic<bool> m_mayBeArmed{false};
    platform::Handle m_hRead = nullptr;
    platform::Handle m_hWrite = nullptr;
};
