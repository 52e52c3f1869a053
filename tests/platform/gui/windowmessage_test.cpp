// SPDX-License-Identifier: MIT

#include "platform/gui/windowmessage.h"
#include "tests/support/messagewindow.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <vector>

using namespace platform;

namespace {

using Owner = testsupport::MessageWindow;

// A number from the window's own range, as a tray icon's callback message is.
constexpr unsigned WM_CALLBACK = WM_APP + 1;

TEST(WindowMessageTest, RegisteredNumbersArePerNameAndMessagesReachLiveWindowsOnly)
{
    const unsigned notify = registerWindowMessage("CNotifyIcon_regMsg");
    // The same name in other letter case gives the same number, as with the Windows function.
    EXPECT_EQ(registerWindowMessage("cnotifyicon_REGMSG"), notify);
    const unsigned taskbar = registerWindowMessage("TaskbarCreated");
    EXPECT_NE(taskbar, notify);
    // This is the range Windows keeps for registered messages.
    for (const unsigned number : {notify, taskbar}) {
        EXPECT_GE(number, 0xC000u);
        EXPECT_LE(number, 0xFFFFu);
    }

    auto* window = new Owner;
    const WindowHandle handle(window);
    EXPECT_TRUE(postMessage(handle, WM_CALLBACK, 143, WM_RBUTTONUP));
    // The message waits in Qt's queue; this delivers what is posted to this window without running
    // an event loop.
    QCoreApplication::sendPostedEvents(window);
    EXPECT_EQ(window->messages, (std::vector<Owner::Message>{{WM_CALLBACK, 143, WM_RBUTTONUP}}));
    delete window;
    // The handle outlives its window and notices the deletion, so posting is refused instead of
    // reaching a dead object.
    EXPECT_FALSE(handle.isWindow());
    EXPECT_FALSE(postMessage(handle, WM_CALLBACK, 143, WM_RBUTTONUP));
}

} // namespace
