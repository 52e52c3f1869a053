// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/dbusmenu.h"

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QHash>
#include <QImage>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <functional>

namespace platform {

// One picture as the protocol sends it: ARGB32 in network byte order, row by row.
struct SniPixmap
{
    int width = 0;
    int height = 0;
    QByteArray argb;
};

// A tooltip as the protocol sends it; ours has a title only.
struct SniToolTip
{
    QString iconName;
    QList<SniPixmap> pixmaps;
    QString title;
    QString text;
};

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip);

} // namespace platform

Q_DECLARE_METATYPE(platform::SniPixmap)
Q_DECLARE_METATYPE(platform::SniToolTip)

namespace platform {

// One icon as a StatusNotifierItem, the tray protocol of today's panels, on a session-bus connection
// of its own (the object path is per connection), named org.kde.StatusNotifierItem-<pid>-<n>, the item
// at /StatusNotifierItem. The connection is opened off the GUI thread once the bus answers (BusOpener);
// the item then tells the watcher of itself, and again on each registerWithWatcher().
// The host's calls come out as the mouse message Windows would send: ContextMenu WM_RBUTTONUP,
// Activate WM_LBUTTONUP, SecondaryActivate WM_MBUTTONUP. The owner's own menu is also exported over
// com.canonical.dbusmenu at Menu (ItemIsMenu false) for the hosts that draw it themselves; it is on the
// bus before the watcher hears of the item. Every property a host asks for has a value; the item has a
// picture, no themed icon name, and no overlay or attention icon. GUI thread only.
class StatusNotifierItem : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category CONSTANT)
    Q_PROPERTY(QString Id READ id CONSTANT)
    Q_PROPERTY(QString Title READ title CONSTANT)
    Q_PROPERTY(QString Status READ status CONSTANT)
    Q_PROPERTY(QList<platform::SniPixmap> IconPixmap READ iconPixmap)
    Q_PROPERTY(platform::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu CONSTANT)
    Q_PROPERTY(QDBusObjectPath Menu READ menu CONSTANT)
    Q_PROPERTY(int WindowId READ windowId CONSTANT)
    Q_PROPERTY(QString IconName READ noName CONSTANT)
    Q_PROPERTY(QString IconThemePath READ noName CONSTANT)
    Q_PROPERTY(QString OverlayIconName READ noName CONSTANT)
    Q_PROPERTY(QList<platform::SniPixmap> OverlayIconPixmap READ noPixmaps CONSTANT)
    Q_PROPERTY(QString AttentionIconName READ noName CONSTANT)
    Q_PROPERTY(QList<platform::SniPixmap> AttentionIconPixmap READ noPixmaps CONSTANT)
    Q_PROPERTY(QString AttentionMovieName READ noName CONSTANT)

public:
    using MouseHandler = std::function<void(unsigned mouseMessage)>;

    // read and choose: the owner's menu, for the export.
    StatusNotifierItem(MouseHandler onMouse, DBusMenu::Read read, DBusMenu::Choose choose, QObject* parent);
    // Leaves the bus: the watcher then drops the item.
    ~StatusNotifierItem() override;

    void setPicture(const QImage& picture);
    void setToolTip(const QString& tip);
    void registerWithWatcher();

public Q_SLOTS: // the item's methods on the bus; the coordinates are where the host was clicked
    Q_SCRIPTABLE void ContextMenu(int x, int y);
    Q_SCRIPTABLE void Activate(int x, int y);
    Q_SCRIPTABLE void SecondaryActivate(int x, int y);
    // Windows sends no message for the wheel on a tray icon; answered, so hosts see no error.
    Q_SCRIPTABLE void Scroll(int delta, const QString& orientation);

Q_SIGNALS:
    Q_SCRIPTABLE void NewIcon();
    Q_SCRIPTABLE void NewToolTip();

private:
    // Puts the item on the bus: its object, its name asked for without waiting, and the watcher told.
    void attach(const QDBusConnection& bus);
    static QString category();
    static QString id();
    static QString title();
    static QString status();
    QList<SniPixmap> iconPixmap() const { return m_pixmaps; }
    SniToolTip toolTip() const;
    static bool itemIsMenu() { return false; }
    static QDBusObjectPath menu();
    static int windowId() { return 0; }
    static QString noName() { return {}; }
    static QList<SniPixmap> noPixmaps() { return {}; }
    // The picture as the protocol sends it, converted once per picture.
    QList<SniPixmap> pixmapsOf(const QImage& picture);

    static constexpr qsizetype ConvertedPictures = 8;

    const QString m_service;
    QDBusConnection m_connection;
    const MouseHandler m_onMouse;
    DBusMenu m_menu;
    QList<SniPixmap> m_pixmaps;
    QHash<qint64, QList<SniPixmap>> m_converted; // by the pictures' cache keys
    QString m_tip;
};

// The session's StatusNotifierWatcher: whether one with a host (a panel that shows the items) is there,
// and each time one takes its name. GUI thread only.
class StatusNotifierTray : public QObject
{
    Q_OBJECT

public:
    explicit StatusNotifierTray(QObject* parent);
    ~StatusNotifierTray() override;

    // Starts following the watcher on a connection of its own, opened off the GUI thread once the bus
    // answers; returns whether one with a host is there now, as far as half a second tells, as the first
    // add follows at once. A watcher found later is announced like one that comes later.
    bool start();

Q_SIGNALS:
    // Each time it is known anew whether a watcher with a host is there.
    void hostPresence(bool present);
    void watcherAppeared();

private Q_SLOTS:
    // A host came or went, as the signal says: believed only from the watcher's owner.
    void hostChanged(const QDBusMessage& signal);

private:
    // Watches the watcher's name and its host's signals, then asks for the host.
    void follow(const QDBusConnection& bus);
    // Asks the watcher, without waiting, whether a host is registered; one question at a time, and however
    // many changes came meanwhile, one more after it.
    void readHost();

    QDBusConnection m_bus;
    QString m_watcherOwner; // the watcher's unique name, empty while unknown or none
    bool m_reading = false;
    bool m_readAgain = false;
    quint64 m_impostors = 0;
};

} // namespace platform
