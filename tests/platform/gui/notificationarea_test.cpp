// SPDX-License-Identifier: MIT

#include "platform/gui/notificationarea.h"
#include "platform/gui/windowmessage.h"

#include <QCoreApplication>
#include <QImage>
#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

using namespace platform;

namespace {

// An owner's callback message.
constexpr unsigned WM_CALLBACK = WM_APP + 1;

QImage filled(Qt::GlobalColor colour)
{
    QImage picture(16, 16, QImage::Format_ARGB32);
    picture.fill(colour);
    return picture;
}

// Offscreen has no tray: the area refuses adds, looking again finds none, and an icon it never held is
// neither changed nor deleted.
TEST(NotificationAreaTest, WithoutTrayEveryRequestIsRefused)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray is available here";
    QWidget owner;
    NotifyIconData data;
    data.window = &owner;
    data.id = 143;
    data.flags = NIF_MESSAGE | NIF_ICON;
    data.callbackMessage = WM_CALLBACK;
    data.icon = filled(Qt::gray);
    NotificationArea* area = NotificationArea::instance();
    EXPECT_FALSE(area->notifyIcon(NIM_ADD, data));
    QCoreApplication::processEvents(); // the area looks for a tray again
    EXPECT_FALSE(area->notifyIcon(NIM_ADD, data));
    EXPECT_FALSE(area->notifyIcon(NIM_MODIFY, data));
    EXPECT_FALSE(area->notifyIcon(NIM_DELETE, data));
}

NotifyIconData iconRequest(QWidget* window, unsigned flags, const QImage& icon, const QString& tip)
{
    NotifyIconData data;
    data.window = window;
    data.id = 1;
    data.flags = flags;
    data.callbackMessage = WM_CALLBACK;
    data.icon = icon;
    std::copy_n(tip.utf16(), std::min<qsizetype>(tip.size(), NotifyIconData::TipSize - 1), data.tip);
    return data;
}

// A GUI thread held up while the worker blinks the icon finds one request per icon, not one per blink.
TEST(PendingNotifyRequestsTest, ModifiesMergeIntoTheIconsLatestModify)
{
    QWidget first, second;
    const QImage idle = filled(Qt::gray), active = filled(Qt::green);
    PendingNotifyRequests pending;
    pending.push(NIM_ADD,
                 iconRequest(&first, NIF_MESSAGE | NIF_ICON | NIF_TIP, idle, QStringLiteral("added")), false);
    pending.push(NIM_ADD, iconRequest(&second, NIF_ICON, idle, {}), true);
    for (int blink = 0; blink < 10000; ++blink) {
        const QImage& picture = blink % 2 ? idle : active;
        pending.push(NIM_MODIFY, iconRequest(&first, NIF_ICON, picture, {}), false);
        pending.push(NIM_MODIFY, iconRequest(&second, NIF_ICON | NIF_TIP, picture, QString::number(blink)),
                     false);
    }
    // Only the tip is new: the picture of the blinks before stays.
    pending.push(NIM_MODIFY, iconRequest(&first, NIF_TIP, {}, QStringLiteral("latest")), false);

    const std::vector<PendingNotifyRequests::Request> requests = pending.take();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].message, NIM_ADD);
    EXPECT_EQ(QString::fromUtf16(requests[0].data.tip), QStringLiteral("added")); // an add is not rewritten
    EXPECT_EQ(requests[1].message, NIM_ADD);
    EXPECT_TRUE(requests[1].xembed);

    const NotifyIconData& firstModify = requests[2].data;
    EXPECT_EQ(requests[2].message, NIM_MODIFY);
    EXPECT_EQ(firstModify.window, WindowHandle(&first));
    EXPECT_EQ(firstModify.flags, NIF_ICON | NIF_TIP);
    EXPECT_EQ(firstModify.icon, idle);
    EXPECT_EQ(QString::fromUtf16(firstModify.tip), QStringLiteral("latest"));

    const NotifyIconData& secondModify = requests[3].data;
    EXPECT_EQ(secondModify.window, WindowHandle(&second));
    EXPECT_EQ(secondModify.icon, idle);
    EXPECT_EQ(QString::fromUtf16(secondModify.tip), QStringLiteral("9999"));

    EXPECT_TRUE(pending.take().empty());
}

// A modify after a delete and a new add belongs to the new icon: it must not reach back past them.
TEST(PendingNotifyRequestsTest, AModifyMergesOnlyIntoTheIconsLatestRequest)
{
    QWidget owner;
    const QImage idle = filled(Qt::gray), active = filled(Qt::green);
    PendingNotifyRequests pending;
    pending.push(NIM_MODIFY, iconRequest(&owner, NIF_ICON, active, {}), false);
    pending.push(NIM_DELETE, iconRequest(&owner, 0, {}, {}), false);
    pending.push(NIM_ADD, iconRequest(&owner, NIF_ICON, idle, {}), false);
    pending.push(NIM_MODIFY, iconRequest(&owner, NIF_ICON, active, {}), false);
    pending.push(NIM_MODIFY, iconRequest(&owner, NIF_ICON, idle, {}), false);

    const std::vector<PendingNotifyRequests::Request> requests = pending.take();
    ASSERT_EQ(requests.size(), 4u);
    const unsigned messages[] = {NIM_MODIFY, NIM_DELETE, NIM_ADD, NIM_MODIFY};
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].message, messages[i]) << i;
    EXPECT_EQ(requests[0].data.icon, active);
    EXPECT_EQ(requests[2].data.icon, idle);
    EXPECT_EQ(requests[3].data.icon, idle);
}

} // namespace
