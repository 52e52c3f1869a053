// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/windowmessage.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QString>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class QSystemTrayIcon;

namespace platform {

// Shell_NotifyIconA's requests and record flags, with their Windows values.
constexpr unsigned NIM_ADD = 0;
constexpr unsigned NIM_MODIFY = 1;
constexpr unsigned NIM_DELETE = 2;
constexpr unsigned NIF_MESSAGE = 0x1;
constexpr unsigned NIF_ICON = 0x2;
constexpr unsigned NIF_TIP = 0x4;

// The record of one request, as the first version of NOTIFYICONDATAA: window and id name the icon, the
// flags say which of the other fields count. A picture stands in for the icon handle.
struct NotifyIconData
{
    static constexpr int TipSize = 64; // at most 63 characters and a terminating zero

    WindowHandle window;
    unsigned id = 0;
    unsigned flags = 0;
    unsigned callbackMessage = 0;
    QImage icon;
    char16_t tip[TipSize] = {};
};

// What answers the notification-area requests: the notification area itself, or a test's stand-in.
class Shell
{
public:
    virtual ~Shell() = default;
    // Carries out an NIM_ request; true when done. Called on any thread.
    virtual bool notifyIcon(unsigned message, const NotifyIconData& data) = 0;
};

// Shell_NotifyIconA: hands the request to the shell in place.
bool shellNotifyIcon(unsigned message, const NotifyIconData& data);

// Puts a test's shell in place of the notification area for the whole process; null puts the notification
// area back. Only while no request is under way.
void setShell(Shell* shell);

class StatusNotifierItem;
class StatusNotifierTray;

// The notification-area requests the GUI thread has yet to carry out, in order. A modify merges into its
// icon's latest request when that is a modify too, so that a GUI thread held up for long finds one request
// per icon, not one per blink.
class PendingNotifyRequests
{
public:
    struct Request
    {
        unsigned message;
        NotifyIconData data;
        bool xembed = false; // an add while only an XEmbed tray was there
    };

    void push(unsigned message, const NotifyIconData& data, bool xembed);
    std::vector<Request> take();

private:
    std::vector<Request> m_requests;
};

// The notification area. An icon is a StatusNotifierItem of our own on the session bus while a
// StatusNotifierWatcher with a host is there, as with the panels of today; on X11 without one, it is a
// QSystemTrayIcon docked in an XEmbed tray (Qt asks once per process whether a D-Bus tray exists, and
// that first time is here, while there is none, so its icons are XEmbed ones). An icon keeps the kind it
// was added as.
//
// It answers every request at once from its own record of the icons it holds, and the GUI thread then
// carries the change out in the order of the requests, so a caller on another thread never waits for
// the GUI thread. An add is refused while no tray exists, as the GUI thread last saw it, and for an icon it
// holds; a modify or delete is refused for an icon it does not hold. Mouse events on an icon reach its
// window as the add's callback message (NIF_MESSAGE), wParam the icon's id, lParam the mouse message:
// right click WM_RBUTTONUP, left click WM_LBUTTONUP, middle click WM_MBUTTONUP (a host's ContextMenu,
// Activate and SecondaryActivate), and in an XEmbed tray double click WM_LBUTTONDBLCLK. Windows show their
// own menus; for the hosts that draw an item's menu themselves, the item exports the popup its window
// would show on a right click (read, not shown: captureTrackedMenu), and a choice from it reaches the
// window as the popup's WM_COMMAND.
//
// A held icon is never lost: its item registers again with each watcher that appears, and an XEmbed
// icon docks again in a new tray by itself. When a tray comes where there was none, each top-level
// window that holds no icon here gets the registered message "TaskbarCreated", as from a shell that
// started, to add its icon now. Watchers and their hosts are followed as they come and go; an XEmbed
// tray is looked for when the area starts, after each XEmbed add, and after an add refused for want of
// a tray (at most once a second).
class NotificationArea final : public QObject, public Shell
{
public:
    // The one notification area of the process, made on first use; a QApplication must exist.
    static NotificationArea* instance();

    bool notifyIcon(unsigned message, const NotifyIconData& data) override;

private:
    using Key = std::pair<WindowHandle, unsigned>;
    using Request = PendingNotifyRequests::Request;
    // One held icon on the GUI thread: an item, or an XEmbed icon.
    struct Tray
    {
        StatusNotifierItem* item = nullptr;
        QSystemTrayIcon* xembed = nullptr;
        unsigned callbackMessage = 0;
    };
    // What an icon shows as the requests so far have left it.
    struct Shown
    {
        unsigned callbackMessage = 0;
        qint64 pictureKey = 0;
        std::array<char16_t, NotifyIconData::TipSize> tip{};
    };

    NotificationArea();
    void start();
    void postDrainLocked();
    void drain();
    void apply(const Request& request);
    static void update(Tray& tray, const NotifyIconData& data);
    // Takes the request's fields into shown; the NIF_ flags of those that changed it.
    static unsigned takeInto(Shown& shown, const NotifyIconData& data);
    void deliver(const Key& key, unsigned mouseMessage);
    // The menu the icon's window shows on a right click, read without showing it.
    std::optional<std::vector<MenuEntry>> readMenu(const Key& key);
    void setWatcherHost(bool present);
    void refreshXEmbed();
    // Sends "TaskbarCreated" to the top-level windows that hold no icon here.
    void announceTray();
    // At the application's end the items leave the bus, and the watcher is no longer followed.
    void leaveBus();

    std::mutex m_mutex; // guards the members up to m_trays
    QHash<Key, Shown> m_icons;
    PendingNotifyRequests m_pending;
    bool m_watcherHost = false;
    bool m_xembedTray = false;
    bool m_refreshWanted = false;
    std::chrono::steady_clock::time_point m_nextRefresh;
    bool m_drainPosted = false;

    // GUI thread only
    StatusNotifierTray* m_watcher = nullptr;
    QHash<Key, Tray> m_trays;
    bool m_started = false;
};

} // namespace platform
