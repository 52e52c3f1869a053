// SPDX-License-Identifier: MIT

#include "platform/gui/notificationarea.h"
#include "platform/gui/resources.h"
#include "source/notifyicon.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

using namespace platform;

namespace {

// The test's own resources, icons 143 and 144 among them.
const Module trayModule(QStringLiteral(":/trayres"));

// Offscreen has no tray: the service refuses adds and the icon's owner goes on without one.
TEST(NotificationAreaTest, WithoutTrayAddsAreRefusedAndTheProgramGoesOn)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray is available here";
    QWidget owner;
    const QString tip = QStringLiteral("tip");
    {
        CNotifyIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
        EXPECT_FALSE(icon.IsShown());
        QCoreApplication::processEvents(); // the area looks for a tray again
        EXPECT_FALSE(icon.ChangeIcon(&trayModule, 144, &tip));
        EXPECT_FALSE(icon.IsShown());
    }
    NotifyIconData data;
    data.window = &owner;
    data.id = 143;
    EXPECT_FALSE(NotificationArea::instance()->notifyIcon(NIM_MODIFY, data));
    EXPECT_FALSE(NotificationArea::instance()->notifyIcon(NIM_DELETE, data));
}

} // namespace
