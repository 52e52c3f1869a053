// SPDX-License-Identifier: MIT

#include "platform/gui/dbusmenu.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <vector>

using platform::DBusMenu;
using platform::DBusMenuLayoutItem;
using platform::MenuEntry;

namespace {

// A host's view of the export, without a bus: the entries as it would draw them.
QStringList drawn(DBusMenu& menu)
{
    DBusMenuLayoutItem root;
    menu.GetLayout(0, -1, {}, root);
    QStringList labels;
    for (const QDBusVariant& child : root.children) {
        const auto item = qvariant_cast<DBusMenuLayoutItem>(child.variant());
        labels << (item.properties.value("type") == "separator" ? QStringLiteral("-")
                                                                : item.properties.value("label").toString());
    }
    return labels;
}

TEST(DBusMenuTest, TheOwnersPopupIsReadWhenShownItsChangesAreSignalledAndClicksChooseItsCommands)
{
    std::vector<MenuEntry> popup = {{false, "&Start_now", 32791, true},
                                    {true, {}, 0, true},
                                    {false, "Save && quit", 32, true},
                                    {false, "Off", 7, false}};
    std::vector<unsigned> chosen;
    DBusMenu menu([&] { return std::optional(popup); }, [&](unsigned command) { chosen.push_back(command); },
                  nullptr);
    QSignalSpy properties(&menu, &DBusMenu::ItemsPropertiesUpdated);
    QSignalSpy layout(&menu, &DBusMenu::LayoutUpdated);

    // The protocol's mnemonics: '_' marks one, "__" is the sign.
    EXPECT_EQ(drawn(menu), (QStringList{"_Start__now", "-", "Save & quit", "Off"}));
    EXPECT_FALSE(menu.AboutToShow(0)); // nothing changed since
    popup[0].text = "Stop";
    EXPECT_EQ(drawn(menu).first(), "Stop");
    EXPECT_TRUE(properties.isEmpty() && layout.isEmpty()); // the host read it itself: no signal needed

    // About to show, the answer says a change came, and so does a signal, as some hosts drop the answer.
    popup[0].text = "Start";
    EXPECT_TRUE(menu.AboutToShow(0));
    ASSERT_EQ(properties.size(), 1);
    const auto updated = qvariant_cast<QList<platform::DBusMenuItem>>(properties.first().first());
    ASSERT_EQ(updated.size(), 1);
    EXPECT_EQ(updated.first().id, 1);
    EXPECT_EQ(updated.first().properties.value("label"), "Start");

    // While nobody asks, a change is signalled all the same: the layout for a new shape.
    popup.pop_back();
    EXPECT_TRUE(layout.wait(3000));

    menu.Event(1, "clicked", {}, 0);
    menu.Event(1, "hovered", {}, 0);
    menu.Event(2, "clicked", {}, 0); // a separator chooses nothing
    EXPECT_EQ(menu.EventGroup({{3, "clicked", {}, 0}, {9, "clicked", {}, 0}}), QList<int>{9});
    EXPECT_EQ(chosen, (std::vector<unsigned>{32791, 32}));
}

// A host's group call costs what the menu holds, whatever its length: the menu is read once, and no more
// items or clicks are served than the menu has.
TEST(DBusMenuTest, AGroupCallOfAnyLengthReadsTheMenuOnceAndServesNoMoreThanItHolds)
{
    const std::vector<MenuEntry> popup = {{false, "Start", 1, true}, {false, "Exit", 2, true}};
    int reads = 0;
    std::vector<unsigned> chosen;
    DBusMenu menu(
        [&] {
            ++reads;
            return std::optional(popup);
        },
        [&](unsigned command) { chosen.push_back(command); }, nullptr);
    drawn(menu);
    reads = 0;

    const QList<int> roots(200'000, 0);
    QList<int> errors;
    menu.AboutToShowGroup(roots, errors);
    EXPECT_EQ(reads, 1);
    QList<int> unknown(200'000, 9);
    menu.AboutToShowGroup(unknown, errors);
    EXPECT_LE(errors.size(), 3);
    EXPECT_LE(menu.GetGroupProperties(QList<int>(200'000, 1), {}).size(), 3);
    menu.EventGroup(QList<platform::DBusMenuEvent>(200'000, {1, "clicked", {}, 0}));
    EXPECT_EQ(chosen.size(), 3u);
}

} // namespace
