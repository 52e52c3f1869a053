// SPDX-License-Identifier: MIT

#include "tests/support/boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <algorithm>

namespace testsupport {

// Plays the user in GUI tests: timers look every 5 ms for message boxes or a popup menu and act on
// them. The object must exist before the call that opens a modal box or menu, because that call
// blocks until it is answered. BoxAnswerer goes on polling, while MenuChooser stops at the first
// menu.
BoxAnswerer::BoxAnswerer()
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    m_timer.start(5);
}

std::vector<QString> BoxAnswerer::texts() const
{
    std::vector<QString> texts;
    for (const Box& box : m_boxes)
        texts.push_back(box.text);
    return texts;
}

void BoxAnswerer::poll()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        if (!box || !box->isVisible())
            continue;
        // A QPointer turns null when its box is destroyed, so a new box at the same address still
        // counts as unseen.
        const bool seen =
            std::any_of(m_seen.begin(), m_seen.end(), [box](const auto& p) { return p == box; });
        if (!seen) {
            // Recorded before the click, which may close or destroy the box.
            m_seen.emplace_back(box);
            m_boxes.push_back({box->text(), box->windowTitle(), box->icon(), box->isModal()});
        }
        // Stands outside the check for new boxes, so a box recorded while held is answered by the
        // first poll after release.
        if (!m_held && !box->buttons().isEmpty())
            box->buttons().first()->click();
    }
}

MenuChooser::MenuChooser(QString itemText) : m_itemText(std::move(itemText))
{
    connect(&m_timer, &QTimer::timeout, this, &MenuChooser::poll);
    m_timer.start(5);
}

void MenuChooser::poll()
{
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible())
        return;
    // Stopped before anything is chosen, since the chosen action may open another event loop in
    // which this would run again.
    m_timer.stop();
    m_seen = true;
    m_geometry = menu->geometry();
    for (QAction* action : menu->actions())
        m_items.append(action->isSeparator() ? QString() : action->text());
    for (QAction* action : menu->actions()) {
        if (!m_itemText.isEmpty() && action->text() == m_itemText) {
            // Return triggers the active item, so the item has to be made active first.
            menu->setActiveAction(action);
            QTest::keyClick(menu, Qt::Key_Return);
            m_chosen = true;
            return;
        }
    }
    menu->close();
}

} // namespace testsupport
