// SPDX-License-Identifier: MIT

#include "platform/gui/resources.h"

#include <QImage>
#include <QList>
#include <QMenu>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace platform;

TEST(Resources, TrayIconsAreDrawnAsDescribed)
{
    const QRgb grey = qRgb(0x80, 0x80, 0x80);
    const QRgb red = qRgb(0xFF, 0, 0);
    // The corner, face and mouth pixels are compared with members of this list, so a colour drawn
    // in an icon has to be one of these exact values.
    const QList<QRgb> palette = {qRgb(0, 0, 0), grey, qRgb(0xC0, 0xC0, 0xC0), red, qRgb(0xFF, 0xFF, 0xFF)};
    const struct
    {
        unsigned id;
        bool head;
        std::optional<QRgb> background; // none: transparent
    } icons[] = {{143, true, std::nullopt}, {144, true, red}, {149, false, std::nullopt}};
    for (const auto& c : icons) {
        SCOPED_TRACE(c.id);
        const QImage icon = loadIcon(nullptr, c.id).convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(icon.size(), QSize(32, 32));
        int opaque = 0;
        int offPalette = 0;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                const QRgb pixel = icon.pixel(x, y);
                opaque += qAlpha(pixel) == 255;
                // An opaque pixel counts when its colour is not in the palette; one that is not
                // opaque counts unless its alpha is 0. An anti-aliased edge with alpha 128 would
                // therefore fail the test.
                offPalette += qAlpha(pixel) == 255 ? !palette.contains(pixel) : qAlpha(pixel) != 0;
            }
        }
        EXPECT_EQ(offPalette, 0);
        // The top left corner lies outside the head, so it shows the background alone.
        if (c.background)
            EXPECT_EQ(icon.pixel(0, 0), *c.background);
        else
            EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        if (c.head) {
            EXPECT_EQ(icon.pixel(16, 6), grey);
            EXPECT_EQ(icon.pixel(16, 19), red) << "the mouth";
            EXPECT_GT(opaque, 0);
        } else {
            // Without head or background nothing may be drawn. Together with offPalette being 0
            // this means the whole picture has alpha 0.
            EXPECT_EQ(opaque, 0);
        }
    }
}

TEST(Resources, MenuIsABarOfPopupsWithTheirCommands)
{
    const std::unique_ptr<QMenu> bar = loadMenu(nullptr, 137);
    ASSERT_TRUE(bar);
    QMenu* popup = getSubMenu(bar.get(), 0);
    ASSERT_TRUE(popup);
    QStringList items;
    // Text and command number are joined into one string, so a single comparison covers labels,
    // numbers, separators and their order.
    for (const QAction* action : popup->actions())
        items << (action->isSeparator() ? QString("-")
                                        : action->text() + ' ' + QString::number(commandId(action)));
    EXPECT_EQ(items,
              QStringList({"Старт 32791", "-", "Настройка 32792", "-", "О Tolvane 32793", "-", "Выход 32"}));
    // The bar holds one popup, at index 0; -1 and 1 are the nearest indexes on either side of it.
    for (int index : {-1, 1})
        EXPECT_EQ(getSubMenu(bar.get(), index), nullptr) << index;
    EXPECT_EQ(getSubMenu(nullptr, 0), nullptr);
    EXPECT_FALSE(loadMenu(nullptr, 138));
}
