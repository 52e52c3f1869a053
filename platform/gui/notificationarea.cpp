// SPDX-License-Identifier: MIT

#include "platform/gui/notificationarea.h"
#include "platform/gui/guithread.h"
#include "platform/gui/statusnotifieritem.h"

#include <QApplication>
#include <QPixmap>
#include <QSet>
#include <QSystemTrayIcon>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>

namespace platform {

namespace {

std::atomic<Shell*> installedShell{nullptr};

constexpr std::chrono::seconds RefreshInterval{1};

unsigned mouseMessage(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Context:
        return WM_RBUTTONUP;
    case QSystemTrayIcon::Trigger:
        return WM_LBUTTONUP;
    case QSystemTrayIcon::DoubleClick:
        return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::MiddleClick:
        return WM_MBUTTONUP;
    case QSystemTrayIcon::Unknown:
        break;
    }
    return WM_NULL;
}

} // namespace

void PendingNotifyRequests::push(unsigned message, const NotifyIconData& data, bool xembed)
{
    const auto sameIcon = [&data](const Request& request) {
        return request.data.window == data.window && request.data.id == data.id;
    };
    const auto latest = std::find_if(m_requests.rbegin(), m_requests.rend(), sameIcon);
    if (message != NIM_MODIFY || latest == m_requests.rend() || latest->message != NIM_MODIFY) {
        m_requests.push_back({message, data, xembed});
        return;
    }
    // What the newer request carries wins; what only the older one carried stays.
    NotifyIconData& merged = latest->data;
    merged.flags |= data.flags;
    if (data.flags & NIF_MESSAGE)
        merged.callbackMessage = data.callbackMessage;
    if (data.flags & NIF_ICON)
        merged.icon = data.icon;
    if (data.flags & NIF_TIP)
        std::copy(std::begin(data.tip), std::end(data.tip), merged.tip);
}

std::vector<PendingNotifyRequests::Request> PendingNotifyRequests::take()
{
    return std::exchange(m_requests, {});
}

bool shellNotifyIcon(unsigned message, const NotifyIconData& data)
{
    Shell* shell = installedShell.load();
    return (shell ? shell : NotificationArea::instance())->notifyIcon(message, data);
}

void setShell(Shell* shell)
{
    installedShell.store(shell);
}

NotificationArea* NotificationArea::instance()
{
    // Never destroyed: a tray icon still held at the end goes with the process, not before QApplication.
    static NotificationArea* const area = new NotificationArea;
    return area;
}

NotificationArea::NotificationArea()
{
    moveToThread(QCoreApplication::instance()->thread());
    if (QThread::currentThread() == thread())
        start(); // the first add follows at once and must see the tray
    else
        postToGuiThread(this, [this] { start(); });
}

void NotificationArea::start()
{
    m_watcher = new StatusNotifierTray(this);
    connect(m_watcher, &StatusNotifierTray::hostPresence, this,
            [this](bool present) { setWatcherHost(present); });
    connect(m_watcher, &StatusNotifierTray::watcherAppeared, this, [this] {
        for (const Tray& tray : std::as_const(m_trays))
            if (tray.item)
                tray.item->registerWithWatcher();
    });
    // Qt's D-Bus thread lets go of the objects on its connections only after the application is gone,
    // by ordering ThreadSanitizer cannot see: ours leave the bus before, on this thread.
    qAddPostRoutine([] { instance()->leaveBus(); });
    setWatcherHost(m_watcher->start());
    refreshXEmbed();
    // From now on a tray that comes is news: no window can have been refused before the area started.
    m_started = true;
}

bool NotificationArea::notifyIcon(unsigned message, const NotifyIconData& data)
{
    const Key key{data.window, data.id};
    NotifyIconData request = data;
    std::lock_guard lock(m_mutex);
    bool xembed = false;
    switch (message) {
    case NIM_ADD:
        if (!m_watcherHost && !m_xembedTray) {
            // Asking whether an XEmbed tray has come costs the GUI thread a round trip to the display:
            // while there is none, once a second is enough, not once for every add the lost-icon rule makes.
            const auto now = std::chrono::steady_clock::now();
            if (now >= m_nextRefresh) {
                m_nextRefresh = now + RefreshInterval;
                m_refreshWanted = true;
                postDrainLocked();
            }
            return false;
        }
        if (m_icons.contains(key))
            return false;
        takeInto(m_icons[key], data);
        xembed = !m_watcherHost;
        break;
    case NIM_MODIFY: {
        const auto found = m_icons.find(key);
        if (found == m_icons.end())
            return false;
        // The worker sends the same picture and tip on most cycles, and the tip with every new picture: the
        // tray host hears only of what changed, as each thing it hears of costs it a fetch and a redraw.
        request.flags = takeInto(*found, data);
        if (request.flags == 0)
            return true;
        break;
    }
    case NIM_DELETE:
        if (!m_icons.remove(key))
            return false;
        break;
    default:
        return false;
    }
    m_pending.push(message, request, xembed);
    postDrainLocked();
    return true;
}

void NotificationArea::postDrainLocked()
{
    if (m_drainPosted)
        return;
    m_drainPosted = true;
    postToGuiThread(this, [this] { drain(); });
}

void NotificationArea::drain()
{
    std::vector<Request> requests;
    bool refresh = false;
    {
        std::lock_guard lock(m_mutex);
        requests = m_pending.take();
        refresh = std::exchange(m_refreshWanted, false);
        m_drainPosted = false;
    }
    for (const Request& request : requests) {
        apply(request);
        refresh = refresh || request.xembed;
    }
    if (refresh)
        refreshXEmbed();
}

void NotificationArea::apply(const Request& request)
{
    const Key key{request.data.window, request.data.id};
    switch (request.message) {
    case NIM_ADD: {
        Tray& tray = m_trays[key];
        if (request.xembed) {
            tray.xembed = new QSystemTrayIcon(this);
            connect(tray.xembed, &QSystemTrayIcon::activated, this,
                    [this, key](QSystemTrayIcon::ActivationReason reason) {
                        deliver(key, mouseMessage(reason));
                    });
        } else {
            tray.item = new StatusNotifierItem(
                [this, key](unsigned mouse) { deliver(key, mouse); }, [this, key] { return readMenu(key); },
                [key](unsigned command) { postMessage(key.first, WM_COMMAND, command, 0); }, this);
        }
        update(tray, request.data);
        // Shown with its picture and tip from the start: a host reads them as the item registers.
        if (tray.item)
            tray.item->registerWithWatcher();
        else
            tray.xembed->show();
        break;
    }
    case NIM_MODIFY:
        if (const auto found = m_trays.find(key); found != m_trays.end())
            update(*found, request.data);
        break;
    case NIM_DELETE: {
        const Tray tray = m_trays.take(key);
        delete tray.item;
        delete tray.xembed;
        break;
    }
    }
}

unsigned NotificationArea::takeInto(Shown& shown, const NotifyIconData& data)
{
    unsigned changed = 0;
    if ((data.flags & NIF_MESSAGE) && data.callbackMessage != shown.callbackMessage) {
        shown.callbackMessage = data.callbackMessage;
        changed |= NIF_MESSAGE;
    }
    if ((data.flags & NIF_ICON) && data.icon.cacheKey() != shown.pictureKey) {
        shown.pictureKey = data.icon.cacheKey();
        changed |= NIF_ICON;
    }
    if ((data.flags & NIF_TIP) && !std::equal(shown.tip.begin(), shown.tip.end(), data.tip)) {
        std::copy(data.tip, data.tip + NotifyIconData::TipSize, shown.tip.begin());
        changed |= NIF_TIP;
    }
    return changed;
}

void NotificationArea::update(Tray& tray, const NotifyIconData& data)
{
    if (data.flags & NIF_MESSAGE)
        tray.callbackMessage = data.callbackMessage;
    if (data.flags & NIF_ICON) {
        if (tray.item)
            tray.item->setPicture(data.icon);
        else
            tray.xembed->setIcon(QIcon(QPixmap::fromImage(data.icon)));
    }
    if (data.flags & NIF_TIP) {
        const QString tip = QString::fromUtf16(data.tip);
        if (tray.item)
            tray.item->setToolTip(tip);
        else
            tray.xembed->setToolTip(tip);
    }
}

void NotificationArea::deliver(const Key& key, unsigned mouseMessage)
{
    const unsigned callbackMessage = m_trays.value(key).callbackMessage;
    if (callbackMessage != 0 && mouseMessage != WM_NULL)
        postMessage(key.first, callbackMessage, key.second, mouseMessage);
}

std::optional<std::vector<MenuEntry>> NotificationArea::readMenu(const Key& key)
{
    const unsigned callbackMessage = m_trays.value(key).callbackMessage;
    if (callbackMessage == 0)
        return std::nullopt;
    return captureTrackedMenu([&] { sendMessage(key.first, callbackMessage, key.second, WM_RBUTTONUP); });
}

void NotificationArea::setWatcherHost(bool present)
{
    bool came = false;
    {
        std::lock_guard lock(m_mutex);
        came = present && !m_watcherHost && !m_xembedTray;
        m_watcherHost = present;
    }
    if (came && m_started)
        announceTray();
}

void NotificationArea::refreshXEmbed()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_watcherHost)
            return; // adds go to the watcher; and Qt's one look for a D-Bus tray must find none
    }
    const bool present =
        QGuiApplication::platformName() == QLatin1String("xcb") && QSystemTrayIcon::isSystemTrayAvailable();
    bool came = false;
    {
        std::lock_guard lock(m_mutex);
        came = present && !m_xembedTray && !m_watcherHost;
        m_xembedTray = present;
    }
    if (came && m_started)
        announceTray();
}

void NotificationArea::leaveBus()
{
    delete m_watcher;
    m_watcher = nullptr;
    for (auto tray = m_trays.begin(); tray != m_trays.end();) {
        if (!tray->item) {
            ++tray;
            continue;
        }
        delete tray->item;
        tray = m_trays.erase(tray);
    }
}

void NotificationArea::announceTray()
{
    // A window holding an icon here has lost nothing: restoring it would be an add of a held icon,
    // refused, and its wrapper would then take the icon for lost.
    static const unsigned taskbarCreated = registerWindowMessage("TaskbarCreated");
    QSet<WindowHandle> holding;
    {
        std::lock_guard lock(m_mutex);
        for (auto key = m_icons.keyBegin(); key != m_icons.keyEnd(); ++key)
            holding.insert(key->first);
    }
    for (QWidget* window : QApplication::topLevelWidgets())
        if (!holding.contains(window))
            postMessage(window, taskbarCreated, 0, 0);
}

} // namespace platform
