// SPDX-License-Identifier: MIT

#include "platform/gui/statusnotifieritem.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/sessionbus.h"
#include "platform/gui/windowmessage.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QtEndian>

#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <utility>

namespace platform {

namespace {

const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString ItemPath = QStringLiteral("/StatusNotifierItem");
const QString MenuPath = QStringLiteral("/MenuBar");
const QString TrayConnection = QStringLiteral("tolvane-statusnotifierwatcher");
// Bounds the one check the GUI thread waits for, at start: a hung bus or watcher must not hold the window.
constexpr std::chrono::milliseconds StartCheckTimeout{500};
constexpr unsigned DoNotQueue = 4; // RequestName's DBUS_NAME_FLAG_DO_NOT_QUEUE

QString nextServiceName()
{
    static int count = 0; // GUI thread only
    return QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++count);
}

void registerTypes()
{
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<QList<SniPixmap>>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    Q_UNUSED(registered);
}

QDBusMessage hostQuery()
{
    QDBusMessage query = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                        QStringLiteral("org.freedesktop.DBus.Properties"),
                                                        QStringLiteral("Get"));
    query << WatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    return query;
}

bool hostRegistered(const QDBusMessage& reply)
{
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap)
{
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.argb;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap)
{
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.argb;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip)
{
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.text;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip)
{
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.text;
    argument.endStructure();
    return argument;
}

StatusNotifierItem::StatusNotifierItem(MouseHandler onMouse, DBusMenu::Read read, DBusMenu::Choose choose,
                                       QObject* parent)
    : QObject(parent), m_service(nextServiceName()), m_connection(QString()), m_onMouse(std::move(onMouse)),
      m_menu(std::move(read), std::move(choose), this)
{
    registerTypes();
    BusOpener::session().open(m_service, [this](const QDBusConnection& bus) { attach(bus); });
}

void StatusNotifierItem::attach(const QDBusConnection& bus)
{
    m_connection = bus;
    // Before the item: a host that reads Menu shows only what is there.
    m_connection.registerObject(MenuPath, &m_menu,
                                QDBusConnection::ExportScriptableSlots |
                                    QDBusConnection::ExportScriptableSignals |
                                    QDBusConnection::ExportAllProperties);
    m_connection.registerObject(ItemPath, this,
                                QDBusConnection::ExportScriptableSlots |
                                    QDBusConnection::ExportScriptableSignals |
                                    QDBusConnection::ExportAllProperties);
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    request << m_service << DoNotQueue;
    // Not awaited: the bus carries out a connection's messages in order, so the name is there before the
    // watcher hears of it.
    m_connection.send(request);
    registerWithWatcher();
}

StatusNotifierItem::~StatusNotifierItem()
{
    BusOpener::session().cancel(m_service);
    m_connection.unregisterObject(ItemPath);
    m_connection.unregisterObject(MenuPath);
    // The connection is torn down on Qt's D-Bus thread, while this object goes on this one: it must find
    // no tie left to this object there (registering ties our destroyed() to it, and unregistering keeps it).
    disconnect(this, &QObject::destroyed, nullptr, nullptr);
    disconnect(&m_menu, &QObject::destroyed, nullptr, nullptr);
    QDBusConnection::disconnectFromBus(m_service);
}

void StatusNotifierItem::setPicture(const QImage& picture)
{
    // A blink alternates two pictures: each is converted once.
    m_pixmaps = pixmapsOf(picture);
    emit NewIcon();
}

QList<SniPixmap> StatusNotifierItem::pixmapsOf(const QImage& picture)
{
    if (picture.isNull())
        return {};
    if (const auto found = m_converted.constFind(picture.cacheKey()); found != m_converted.cend())
        return *found;
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    SniPixmap pixmap{argb.width(), argb.height(), QByteArray(argb.sizeInBytes(), Qt::Uninitialized)};
    char* out = pixmap.argb.data();
    for (int y = 0; y < argb.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x, out += sizeof(QRgb))
            qToBigEndian(row[x], out);
    }
    // A few pictures in turn are the rule; an owner drawing new ones each time must not grow this.
    if (m_converted.size() >= ConvertedPictures)
        m_converted.clear();
    m_converted.insert(picture.cacheKey(), {pixmap});
    return {pixmap};
}

void StatusNotifierItem::setToolTip(const QString& tip)
{
    m_tip = tip;
    emit NewToolTip();
}

void StatusNotifierItem::registerWithWatcher()
{
    QDBusMessage call = QDBusMessage::createMethodCall(WatcherService, WatcherPath, WatcherService,
                                                       QStringLiteral("RegisterStatusNotifierItem"));
    call << m_service;
    // Not awaited: the GUI thread must not wait, and a watcher that refuses leaves nothing to do. Before the
    // item is on the bus there is no connection to send it on; attach() sends it then.
    m_connection.send(call);
}

void StatusNotifierItem::ContextMenu(int, int)
{
    m_onMouse(WM_RBUTTONUP);
}

void StatusNotifierItem::Activate(int, int)
{
    m_onMouse(WM_LBUTTONUP);
}

void StatusNotifierItem::SecondaryActivate(int, int)
{
    m_onMouse(WM_MBUTTONUP);
}

void StatusNotifierItem::Scroll(int, const QString&)
{
}

QString StatusNotifierItem::category()
{
    return QStringLiteral("ApplicationStatus");
}

QString StatusNotifierItem::id()
{
    return QCoreApplication::applicationName();
}

QString StatusNotifierItem::title()
{
    return QGuiApplication::applicationDisplayName();
}

QString StatusNotifierItem::status()
{
    return QStringLiteral("Active");
}

QDBusObjectPath StatusNotifierItem::menu()
{
    return QDBusObjectPath(MenuPath);
}

SniToolTip StatusNotifierItem::toolTip() const
{
    // Hosts show the title and put the text under it: the whole tip is the title.
    return {QString(), {}, m_tip, QString()};
}

StatusNotifierTray::StatusNotifierTray(QObject* parent) : QObject(parent), m_bus(QString())
{
}

StatusNotifierTray::~StatusNotifierTray()
{
    BusOpener::session().cancel(TrayConnection);
    QDBusConnection::disconnectFromBus(TrayConnection);
}

bool StatusNotifierTray::start()
{
    if (sessionBusAddress().isEmpty())
        return false;
    // Waited for only where the bus answered at start; a silent one is followed off this thread.
    const auto deadline = std::chrono::steady_clock::now() +
                          (sessionBusAnswered() ? StartCheckTimeout : std::chrono::milliseconds(0));
    BusOpener& opener = BusOpener::session();
    opener.open(TrayConnection, [this](const QDBusConnection& bus) { follow(bus); });
    if (!opener.waitOpened(TrayConnection, deadline))
        return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 && hostRegistered(m_bus.call(hostQuery(), QDBus::Block, int(left.count())));
}

void StatusNotifierTray::follow(const QDBusConnection& bus)
{
    m_bus = bus;
    // Followed before the first question, so that a watcher coming in between is not missed.
    auto* watcher =
        new QDBusServiceWatcher(WatcherService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) {
                m_watcherOwner = owner;
                if (owner.isEmpty()) {
                    emit hostPresence(false);
                    return;
                }
                emit watcherAppeared();
                readHost();
            });
    // Whose the watcher's name is now, asked without waiting: naming the service in connect() would have Qt
    // ask for it and wait. Until the answer a host's signal is not believed; the first question below asks
    // the watcher itself all the same.
    auto* owner = new QDBusPendingCallWatcher(
        m_bus.interface()->asyncCall(QStringLiteral("GetNameOwner"), WatcherService), this);
    connect(owner, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusReply<QString> reply = *call;
        if (reply.isValid() && m_watcherOwner.isEmpty())
            m_watcherOwner = reply.value();
    });
    // From any sender, as signals sent to us alone pass every match rule: hostChanged() looks who sent it.
    for (const char* change : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        m_bus.connect(QString(), WatcherPath, WatcherService, QLatin1String(change), this,
                      SLOT(hostChanged(QDBusMessage)));
    readHost();
}

void StatusNotifierTray::hostChanged(const QDBusMessage& signal)
{
    if (m_watcherOwner.isEmpty() || signal.service() != m_watcherOwner) {
        if (m_impostors++ == 0)
            std::fprintf(stderr,
                         "%s: dropped a tray host's signal that did not come from the watcher (said once)\n",
                         qPrintable(applicationTitle()));
        return;
    }
    readHost();
}

void StatusNotifierTray::readHost()
{
    if (std::exchange(m_reading, true)) {
        m_readAgain = true;
        return;
    }
    auto* pending = new QDBusPendingCallWatcher(m_bus.asyncCall(hostQuery()), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        m_reading = false;
        emit hostPresence(hostRegistered(call->reply()));
        if (std::exchange(m_readAgain, false))
            readHost();
    });
}

} // namespace platform
