// SPDX-License-Identifier: MIT

#include "platform/gui/notificationarea.h"
#include "platform/gui/guithread.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>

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
    if (QThread::currentThread() == thread()) {
        // The first add follows at once and must see the tray.
        refreshAvailability();
        return;
    }
    std::lock_guard lock(m_mutex);
    m_refreshWanted = true;
    postDrainLocked();
}

bool NotificationArea::notifyIcon(unsigned message, const NotifyIconData& data)
{
    const Key key{data.window, data.id};
    std::lock_guard lock(m_mutex);
    switch (message) {
    case NIM_ADD:
        if (!m_trayAvailable) {
            // Asking whether a tray has come costs the GUI thread a round trip to the display: while
            // there is none, once a second is enough, not once for every add the lost-icon rule makes.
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
        break;
    case NIM_MODIFY: {
        const auto found = m_icons.find(key);
        if (found == m_icons.end())
            return false;
        // The worker sends the same picture and tip on most cycles: the tray host need not hear of those.
        if (!takeInto(*found, data))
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
    m_pending.push_back({message, data});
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
        requests.swap(m_pending);
        refresh = std::exchange(m_refreshWanted, false);
        m_drainPosted = false;
    }
    for (const Request& request : requests) {
        apply(request);
        refresh = refresh || request.message == NIM_ADD;
    }
    if (refresh)
        refreshAvailability();
}

void NotificationArea::apply(const Request& request)
{
    const Key key{request.data.window, request.data.id};
    switch (request.message) {
    case NIM_ADD: {
        Tray& tray = m_trays[key];
        tray.icon = new QSystemTrayIcon(this);
        connect(tray.icon, &QSystemTrayIcon::activated, this,
                [this, key](QSystemTrayIcon::ActivationReason reason) { onActivated(key, reason); });
        update(tray, request.data);
        tray.icon->show();
        break;
    }
    case NIM_MODIFY:
        if (const auto found = m_trays.find(key); found != m_trays.end())
            update(*found, request.data);
        break;
    case NIM_DELETE:
        delete m_trays.take(key).icon;
        break;
    }
}

bool NotificationArea::takeInto(Shown& shown, const NotifyIconData& data)
{
    bool changed = false;
    if ((data.flags & NIF_MESSAGE) && data.callbackMessage != shown.callbackMessage) {
        shown.callbackMessage = data.callbackMessage;
        changed = true;
    }
    if ((data.flags & NIF_ICON) && data.icon.cacheKey() != shown.pictureKey) {
        shown.pictureKey = data.icon.cacheKey();
        changed = true;
    }
    if ((data.flags & NIF_TIP) && !std::equal(shown.tip.begin(), shown.tip.end(), data.tip)) {
        std::copy(data.tip, data.tip + NotifyIconData::TipSize, shown.tip.begin());
        changed = true;
    }
    return changed;
}

void NotificationArea::update(Tray& tray, const NotifyIconData& data)
{
    if (data.flags & NIF_MESSAGE)
        tray.callbackMessage = data.callbackMessage;
    if (data.flags & NIF_ICON)
        tray.icon->setIcon(QIcon(QPixmap::fromImage(data.icon)));
    if (data.flags & NIF_TIP)
        tray.icon->setToolTip(QString::fromUtf16(data.tip));
}

void NotificationArea::onActivated(const Key& key, QSystemTrayIcon::ActivationReason reason)
{
    const unsigned callbackMessage = m_trays.value(key).callbackMessage;
    const unsigned mouse = mouseMessage(reason);
    if (callbackMessage != 0 && mouse != WM_NULL)
        postMessage(key.first, callbackMessage, key.second, mouse);
}

void NotificationArea::refreshAvailability()
{
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    std::lock_guard lock(m_mutex);
    m_trayAvailable = available;
}

} // namespace platform
