// SPDX-License-Identifier: MIT

// What a driver's own tests would not notice if the emulated board lost it: the node polls as usbfs
// does (a driver that works on a node that is always ready only spins), a descriptor closed with URBs
// in flight leaves the node quiet for the next driver, and an inaccessible board refuses root too.

#include "tests/support/childprocess.h"
#include "tests/support/emulatedusb.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testsupport::EmulatedUsbBoard;

constexpr auto Patience = 10s;

// usbfs signals a reapable URB with POLLOUT; anything else on the node means nothing.
bool reapable(int fd, std::chrono::milliseconds limit = 0ms)
{
    pollfd entry{fd, POLLOUT, 0};
    return poll(&entry, 1, static_cast<int>(limit.count())) == 1 && (entry.revents & POLLOUT);
}

using Packet = std::array<std::uint8_t, EmulatedUsbBoard::MaxPacketSize>;

// A bulk IN URB of one packet, as libusb submits it.
usbdevfs_urb inUrb(std::uint8_t endpoint, Packet& buffer)
{
    usbdevfs_urb urb{};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = endpoint;
    urb.buffer = buffer.data();
    urb.buffer_length = static_cast<int>(buffer.size());
    return urb;
}

class EmulatedUsb : public ::testing::Test
{
protected:
    testsupport::UsbTestbed m_testbed;
};

TEST_F(EmulatedUsb, NodeIsReadyOnlyWhileAnUrbCanBeReaped)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    const int fd = open(board.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(reapable(fd));

    Packet buffer{};
    usbdevfs_urb in = inUrb(board.spec().inEndpoint, buffer);
    ASSERT_EQ(ioctl(fd, USBDEVFS_SUBMITURB, &in), 0);
    EXPECT_EQ(board.pending(), 1u);
    EXPECT_FALSE(reapable(fd));

    board.queueIn({1, 2, 3});
    ASSERT_TRUE(reapable(fd, Patience));
    usbdevfs_urb* reaped = nullptr;
    ASSERT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &in);
    EXPECT_EQ(in.status, 0);
    ASSERT_EQ(in.actual_length, 3);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);

    EXPECT_FALSE(reapable(fd));
    EXPECT_EQ(ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(board.pending(), 0u);
    close(fd);
}

TEST_F(EmulatedUsb, DescriptorClosedWithUrbsLeavesTheNodeQuiet)
{
    EmulatedUsbBoard& board = m_testbed.plug();
    const int first = open(board.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(first, 0);
    Packet buffers[2]{};
    usbdevfs_urb answered = inUrb(board.spec().inEndpoint, buffers[0]);
    usbdevfs_urb waiting = inUrb(board.spec().inEndpoint, buffers[1]);
    ASSERT_EQ(ioctl(first, USBDEVFS_SUBMITURB, &answered), 0);
    ASSERT_EQ(ioctl(first, USBDEVFS_SUBMITURB, &waiting), 0);
    board.queueIn({7});
    ASSERT_TRUE(reapable(first, Patience));
    close(first); // a driver that ends without reaping

    // The next driver's ioctls, as libusb_open asks for the capabilities: the first ones after umockdev
    // has seen the close drop the URBs of the closed descriptor.
    const int next = open(board.node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(next, 0);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            std::uint32_t capabilities = 0;
            return ioctl(next, USBDEVFS_GET_CAPABILITIES, &capabilities) == 0 && board.pending() == 0;
        },
        Patience));
    EXPECT_FALSE(reapable(next));
    close(next);
}

TEST_F(EmulatedUsb, InaccessibleBoardRefusesThisProcessAndItsChildren)
{
    const struct
    {
        bool accessible;
        int error;
    } cases[] = {{true, 0}, {false, EACCES}};
    int address = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accessible ? "accessible" : "inaccessible");
        EmulatedUsbBoard& board = m_testbed.plug(
            {.sysname = "1-" + std::to_string(address), .address = address, .accessible = c.accessible});
        ++address;
        const int fd = open(board.node().c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_EQ(fd < 0 ? errno : 0, c.error);
        if (fd >= 0)
            close(fd);
        // A child opens the node through the same preload and testbed; it exits with the errno.
        testsupport::ChildProcess child("/usr/bin/python3",
                                        {"-c",
                                         "import os, sys\n"
                                         "try: os.close(os.open(sys.argv[1], os.O_RDWR))\n"
                                         "except OSError as e: sys.exit(e.errno)",
                                         board.node()});
        EXPECT_EQ(child.waitForExit(Patience), c.error);
    }
}

} // namespace
