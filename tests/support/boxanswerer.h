// SPDX-License-Identifier: MIT

#pragma once

#include "tests/support/qtprinters.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

#include <vector>

namespace testsupport {

// Answers every message box that shows, modal or not, with OK, and keeps what each showed. Polls on
// the GUI thread, so it also answers inside a box's or a menu's own event loop.
class BoxAnswerer : public QObject
{
public:
    struct Box
    {
        QString text;
        QString title;
        QMessageBox::Icon icon;
        bool modal;
    };

    BoxAnswerer();

    const std::vector<Box>& boxes() const { return m_boxes; }
    std::vector<QString> texts() const;
    // While held, boxes are recorded but left open.
    void hold(bool held) { m_held = held; }
    // Forgets the boxes seen so far.
    void clear() { m_boxes.clear(); }

private:
    void poll();

    QTimer m_timer;
    std::vector<Box> m_boxes;
    std::vector<QPointer<QMessageBox>> m_seen;
    bool m_held = false;
};

// Chooses the item with that text from the next popup menu that shows, and keeps the texts of that
// menu's items (separators as empty texts) and where it showed. Without a text, or when no item has it,
// the menu closes without a choice.
class MenuChooser : public QObject
{
public:
    explicit MenuChooser(QString itemText = {});

    bool seen() const { return m_seen; }
    bool chosen() const { return m_chosen; }
    const QStringList& items() const { return m_items; }
    QRect geometry() const { return m_geometry; }

private:
    void poll();

    QString m_itemText;
    QTimer m_timer;
    QStringList m_items;
    QRect m_geometry;
    bool m_seen = false;
    bool m_chosen = false;
};

} // namespace testsupport
