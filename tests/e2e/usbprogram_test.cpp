// SPDX-License-Identifier: MIT

// The whole chain with a board on the bus: the real tolvane under Xvfb, the real tolvane-usb, and an
// emulated USB board that runs the simulated board's firmware.

#include "board/firmware.h"
#include "protocol/report.h"
#include "tests/support/childprocess.h"
#include "tests/support/emulatedusb.h"
#include "tests/support/tempruntimedir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using Clock = board::Clock;

constexpr auto Patience = 20s;

// A private X server; its display number comes back through -displayfd.
class XServer
{
public:
    XServer()
    {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        // Only the write end goes to the server.
        fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        m_server.emplace("/usr/bin/Xvfb",
                         std::vector<std::string>{"-displayfd", std::to_string(ends[1]), "-screen", "0",
                                                  "1024x768x24", "-nolisten", "tcp"},
                         std::vector<std::string>{}, true);
        close(ends[1]);
        char digits[16] = {};
        std::size_t got = 0;
        ssize_t n;
        while (got < sizeof digits - 1 && (n = read(ends[0], digits + got, sizeof digits - 1 - got)) > 0) {
            got += static_cast<std::size_t>(n);
            if (digits[got - 1] == '\n')
                break;
        }
        close(ends[0]);
        if (got > 1)
            m_display = ":" + std::string(digits, got - 1);
    }

    const std::string& display() const { return m_display; }

private:
    std::optional<ChildProcess> m_server;
    std::string m_display;
};

// What the board's firmware made of each command it took.
class FirmwareBoard
{
public:
    explicit FirmwareBoard(testsupport::EmulatedUsbBoard& usb)
        : m_firmware(startAtLaunch(), board::Serial{1, 0, 3, 17}, Clock::now())
    {
        usb.setOutObserver([this](std::span<const std::uint8_t> bytes) {
            protocol::Report report{};
            std::copy_n(bytes.begin(), std::min(bytes.size(), report.size()), report.begin());
            std::lock_guard lock(m_mutex);
            (void)m_firmware.acceptCommand(report, Clock::now());
            m_words.push_back(protocol::commandWord(report.data()));
        });
        usb.setAutoIn([this] {
            std::lock_guard lock(m_mutex);
            const protocol::Report status = m_firmware.statusReport(Clock::now());
            return std::vector<std::uint8_t>(status.begin(), status.end());
        });
    }

    std::vector<std::uint32_t> words() const
    {
        std::lock_guard lock(m_mutex);
        return m_words;
    }

private:
    // The program starts the watchdog by itself when the board asks for it.
    static board::Settings startAtLaunch()
    {
        board::Settings settings;
        settings.startOnLaunch = protocol::OptionSet;
        return settings;
    }

    mutable std::mutex m_mutex;
    board::Firmware m_firmware;
    std::vector<std::uint32_t> m_words;
};

TEST(ProgramOverUsb, TheProgramFeedsARealBoardThroughTheUsbDriverAndStopsItOnTheWayOut)
{
    testsupport::TempRuntimeDir runtime;
    testsupport::UsbTestbed testbed;
    testsupport::EmulatedUsbBoard& usb = testbed.plug();
    FirmwareBoard board(usb);
    ChildProcess driver(TOLVANE_USB_PROGRAM, {});
    const XServer x;
    ASSERT_FALSE(x.display().empty());
    // The program itself needs none of the emulation, and no bus: it runs without a tray and without
    // logind, as it must when they are missing.
    const std::string noBus = "unix:path=" + runtime.path() + "/no-bus";
    ChildProcess program(TOLVANE_PROGRAM, {},
                         {"DISPLAY=" + x.display(), "LD_PRELOAD=", "QT_QPA_PLATFORM=xcb",
                          "DBUS_SESSION_BUS_ADDRESS=" + noBus, "DBUS_SYSTEM_BUS_ADDRESS=" + noBus});

    const auto runs = [&] {
        const auto words = board.words();
        return std::count(words.begin(), words.end(), protocol::WD_CMD_RUN);
    };
    EXPECT_TRUE(usb.waitFor([&] { return runs() >= 5; }, Patience)) << runs() << " run commands";

    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(Patience), 0);
    const auto words = board.words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), protocol::WD_CMD_STOP) << "the last command the board took";
    driver.signal(SIGTERM);
    EXPECT_EQ(driver.waitForExit(Patience), 0);
}

} // namespace
