// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/windowmessage.h"

#include <QBasicTimer>
#include <QDBusArgument>
#include <QDBusContext>
#include <QDBusVariant>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <vector>

namespace platform {

// The protocol's records: a layout node (ia{sv}av), an item's properties (ia{sv}), an item's removed
// properties (ias) and an event (isvu).
struct DBusMenuLayoutItem
{
    int id = 0;
    QVariantMap properties;
    QList<QDBusVariant> children; // each a DBusMenuLayoutItem
};

struct DBusMenuItem
{
    int id = 0;
    QVariantMap properties;
};

struct DBusMenuItemKeys
{
    int id = 0;
    QStringList properties;
};

struct DBusMenuEvent
{
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

} // namespace platform

Q_DECLARE_METATYPE(platform::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(platform::DBusMenuItem)
Q_DECLARE_METATYPE(platform::DBusMenuItemKeys)
Q_DECLARE_METATYPE(platform::DBusMenuEvent)

namespace platform {

// A window's tray menu exported over com.canonical.dbusmenu, for hosts that draw the menu themselves
// instead of asking the item to show it (xfce4-panel, GNOME's AppIndicator, KDE Plasma; lxqt-panel
// once the item names it). Its items are those of the popup the owner would show on a right click,
// read afresh each time the host is about to show the menu or asks for its layout, and again every
// second while a host follows it, since some hosts keep a layout and never ask again: what changed is
// signalled, but to a host that is reading the layout itself. A click
// reaches the owner as the popup's own command would. Item ids are the entries' places, from 1; the
// root is 0. GUI thread only.
class DBusMenu : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version CONSTANT)
    Q_PROPERTY(QString TextDirection READ textDirection CONSTANT)
    Q_PROPERTY(QString Status READ status CONSTANT)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath CONSTANT)

public:
    // The popup's items as the owner would show them now; empty when it would show none.
    using Read = std::function<std::optional<std::vector<MenuEntry>>()>;
    using Choose = std::function<void(unsigned command)>;

    DBusMenu(Read read, Choose choose, QObject* parent);

public Q_SLOTS: // the protocol's methods
    Q_SCRIPTABLE uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                platform::DBusMenuLayoutItem& layout);
    Q_SCRIPTABLE QList<platform::DBusMenuItem> GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList& propertyNames);
    Q_SCRIPTABLE QDBusVariant GetProperty(int id, const QString& name);
    Q_SCRIPTABLE void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    Q_SCRIPTABLE QList<int> EventGroup(const QList<platform::DBusMenuEvent>& events);
    Q_SCRIPTABLE bool AboutToShow(int id);
    Q_SCRIPTABLE QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

Q_SIGNALS:
    Q_SCRIPTABLE void ItemsPropertiesUpdated(const QList<platform::DBusMenuItem>& updatedProps,
                                             const QList<platform::DBusMenuItemKeys>& removedProps);
    Q_SCRIPTABLE void LayoutUpdated(uint revision, int parent);
    Q_SCRIPTABLE void ItemActivationRequested(int id, uint timestamp);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    static uint version() { return 3; }
    static QString textDirection();
    static QString status() { return QStringLiteral("normal"); }
    static QStringList iconThemePath() { return {}; }

    // Reads the owner's popup again; true when anything a host shows changed, which is then signalled
    // when signal is set.
    bool refresh(bool signal);
    QVariantMap propertiesOf(int id, const QStringList& names) const;
    bool knows(int id) const { return id >= 0 && id <= static_cast<int>(m_entries.size()); }
    // A group call's ids or events past the menu's own count of items (the root included) can only repeat
    // or miss them: they are cut, so that a call's work stays bounded by the menu whatever the caller sends.
    template <typename T> QList<T> cut(const QList<T>& group) const
    {
        return group.mid(0, static_cast<qsizetype>(m_entries.size()) + 1);
    }
    bool click(int id, const QString& eventId);

    const Read m_read;
    const Choose m_choose;
    std::vector<MenuEntry> m_entries;
    uint m_revision = 1;
    QBasicTimer m_follow; // runs once a host has read the layout
};

} // namespace platform
