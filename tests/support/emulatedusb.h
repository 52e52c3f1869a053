// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

// Emulated USB boards under umockdev: the real libusb and libudev of the process under test (this one,
// or a child started from it) find a usb_device with one vendor-specific interface, a bulk IN and a bulk
// OUT endpoint of 64 bytes, and reach it through usbfs ioctls answered here.
//
// The program must run under libumockdev-preload from its exec on: call reexecUnderUmockdev first in
// main() (tests/support/umockdevmain.cpp does). Children inherit LD_PRELOAD and UMOCKDEV_DIR.
//
// Where it differs from a kernel: the node never raises POLLHUP/POLLERR after an unplug (a driver learns
// of it from the hotplug "remove" event and from its transfers ending with NO_DEVICE); control transfers
// stall; there is no udev database (udev_device_get_is_initialized is 0).
namespace testsupport {

struct UsbBoardSpec
{
    std::string sysname = "1-1.4"; // the kernel's port path; starts with the bus number and '-'
    int bus = 1;
    int address = 2;
    std::uint16_t vendor = 0x1209;
    std::uint16_t product = 0x7701;
    bool marked = true;     // carries TOLVANE_BOARD=1, as the udev rule sets it
    bool accessible = true; // false: opening the node fails with EACCES (see UsbTestbed)
    // true: it left before the driver could open it, its "remove" uevent not yet sent: it is found, and
    // every ioctl on its node fails with ENODEV.
    bool leaving = false;
    std::uint8_t inEndpoint = 0x81;
    std::uint8_t outEndpoint = 0x02;
};

// One plugged board. Thread-safe: the test drives it from any thread while the ioctl handler runs on the
// testbed's own thread. The answer and observer functions run on either thread, never under the board's
// lock, so they may call the board again.
class EmulatedUsbBoard
{
public:
    static constexpr std::size_t MaxPacketSize = 64;

    ~EmulatedUsbBoard();
    EmulatedUsbBoard(const EmulatedUsbBoard&) = delete;
    EmulatedUsbBoard& operator=(const EmulatedUsbBoard&) = delete;

    const UsbBoardSpec& spec() const;
    std::string node() const; // "/dev/bus/usb/001/002"; the device is /sys/devices/.../usb1/1-1/1-1.4

    // IN: each bulk IN URB takes the next queued answer (in order), or a failure; with none queued it
    // gets the auto answer if one is set, else it stays pending until an answer comes, it is discarded
    // or the board is unplugged. An answer longer than the URB's buffer overflows (-EOVERFLOW).
    // A failure completes the URB with that status and no bytes: -EPIPE a stall, -EOVERFLOW babble,
    // -EPROTO a transmission error, -ENODEV a board gone. A stall halts the endpoint, as a real one does:
    // every URB stalls until the driver clears the halt.
    void queueIn(std::vector<std::uint8_t> bytes);
    void queueInFailure(int urbStatus);
    // Also answers the URBs already pending; an empty function turns the auto answer off.
    void setAutoIn(std::function<std::vector<std::uint8_t>()> answer);

    // OUT: every bulk OUT URB takes all its bytes, unless the next is limited to fewer, or fails as
    // queued (in order; the statuses of IN, and a stall halts the endpoint until cleared, as for IN).
    // While held, OUT URBs stay pending; releasing the hold takes them in order.
    void limitNextOut(std::size_t taken);
    void failNextOut(int urbStatus);
    void holdOut(bool hold);
    // Called for each OUT with the bytes taken, before its URB completes.
    void setOutObserver(std::function<void(std::span<const std::uint8_t>)> observer);
    // The bytes each OUT URB delivered, in order (stalled and discarded ones deliver none).
    std::vector<std::vector<std::uint8_t>> outPackets() const;

    std::size_t discarded() const; // URBs the driver discarded (cancelled) while in flight
    // URBs submitted and not yet reaped. Those of a descriptor closed (a driver that ended) go at the
    // board's next ioctl, from any descriptor: umockdev tells of a close by no event.
    std::size_t pending() const;
    // Checks condition at once and again after every change of the board (a URB submitted, completed,
    // discarded or reaped, an OUT taken) until it holds or the limit passes; true when it held. The
    // condition may call the board.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const;

    struct State; // emulatedusb.cpp's, shared with the ioctl handler

private:
    friend class UsbTestbed;
    explicit EmulatedUsbBoard(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Owns a UMockdevTestbed with an empty /sys and /dev, exported through UMOCKDEV_DIR while it lives;
// one thread plugs and unplugs. Create it in a process running under the preload, before the first
// libusb_init or udev monitor of that process (they bind to the testbed there is then), and exit every
// libusb context (and drop every udev monitor) before destroying it.
//
// Root ignores file modes, so the constructor drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this
// process for good (from its bounding set too, so no child regains them): an inaccessible board then
// refuses a driver here or in any child started later, as root in CI and as a normal user alike.
// Everything else of the test keeps working: the testbed, the build and the temporary directories
// belong to the user that runs the test.
class UsbTestbed
{
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed&) = delete;
    UsbTestbed& operator=(const UsbTestbed&) = delete;

    // Adds the device complete (sysfs, node, ioctl handler) before its "add" uevent. No other plugged
    // board may have its bus and address or its sysname. The board lives as long as the testbed.
    EmulatedUsbBoard& plug(const UsbBoardSpec& spec = {});
    // Sends the "remove" uevent and removes the device. URBs in flight complete with -ESHUTDOWN; once
    // they are reaped, every ioctl on a descriptor opened before fails with ENODEV.
    void unplug(EmulatedUsbBoard& board);
    // The same spec again, as a new device, after unplugging it if it still is (descriptors opened
    // before stay on the old device). Queued answers, the settings above and the records carry over.
    void replug(EmulatedUsbBoard& board);

private:
    void attach(EmulatedUsbBoard& board);
    static bool plugged(const EmulatedUsbBoard& board);

    UMockdevTestbed* m_testbed;
    std::vector<std::unique_ptr<EmulatedUsbBoard>> m_boards;
};

// Call first in main(): when LD_PRELOAD lacks libumockdev-preload, re-executes this program under it
// with the same arguments (and verify_asan_link_order=0 in ASAN_OPTIONS when built with ASan).
void reexecUnderUmockdev(int argc, char** argv);

} // namespace testsupport
