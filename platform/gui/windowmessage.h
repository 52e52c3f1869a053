// SPDX-License-Identifier: MIT

#pragma once

#include <QEvent>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QMenu;

namespace platform {

// Message numbers with their Windows values: handlers and tests compare against these.
constexpr unsigned WM_NULL = 0x0000;
constexpr unsigned WM_COMMAND = 0x0111;
constexpr unsigned WM_LBUTTONUP = 0x0202;
constexpr unsigned WM_LBUTTONDBLCLK = 0x0203;
constexpr unsigned WM_RBUTTONUP = 0x0205;
constexpr unsigned WM_MBUTTONUP = 0x0208;
constexpr unsigned WM_APP = 0x8000;

// Where trackPopupMenu puts the menu against the point; without them its top left corner is there.
// TrackPopupMenuEx's other flags have no meaning here.
constexpr unsigned TPM_CENTERALIGN = 0x0004;
constexpr unsigned TPM_RIGHTALIGN = 0x0008;
constexpr unsigned TPM_VCENTERALIGN = 0x0010;
constexpr unsigned TPM_BOTTOMALIGN = 0x0020;

// A window handle: names a widget, and keeps naming it after the widget is gone, when the window no
// longer exists. Copies may travel to any thread; make one from a widget only on the widget's thread.
class WindowHandle
{
public:
    WindowHandle() = default;
    WindowHandle(QWidget* widget); // implicit, as a handle is

    // IsWindow: the widget still exists.
    bool isWindow() const { return !m_widget.isNull(); }
    // The widget, or null once it is gone; use it on the widget's thread only.
    QWidget* widget() const { return m_widget.data(); }

    friend bool operator==(const WindowHandle& a, const WindowHandle& b) { return a.m_key == b.m_key; }
    friend size_t qHash(const WindowHandle& handle, size_t seed = 0) { return ::qHash(handle.m_key, seed); }

private:
    QPointer<QWidget> m_widget;
    quintptr m_key = 0; // the widget's address: stays the same after it is gone
};

// A window message posted to a widget; the widget's event() handles it.
class WindowMessage : public QEvent
{
public:
    WindowMessage(unsigned message, quintptr wParam, qintptr lParam);

    // The registered event type of every window message.
    static QEvent::Type eventType();

    unsigned message() const { return m_message; }
    quintptr wParam() const { return m_wParam; }
    qintptr lParam() const { return m_lParam; }

private:
    unsigned m_message;
    quintptr m_wParam;
    qintptr m_lParam;
};

// RegisterWindowMessageA: the same name (any case) gives the same number in 0xC000-0xFFFF for the life
// of the process; 0 once the range is used up. Safe on any thread.
unsigned registerWindowMessage(const char* name);

// PostMessageA: queues the message for the window; false when the window no longer exists. Call it on
// the window's thread: another thread could not tell that the window is not being destroyed.
bool postMessage(const WindowHandle& window, unsigned message, quintptr wParam, qintptr lParam);

// SendMessageA: the window handles the message before this returns; false when the window no longer
// exists. The window's thread only.
bool sendMessage(const WindowHandle& window, unsigned message, quintptr wParam, qintptr lParam);

// TrackPopupMenuEx: shows the popup at the point, placed by the TPM_ flags, until it is closed; the chosen
// item's command reaches the owner as WM_COMMAND (the command as wParam, lParam 0). True when an item
// was chosen. GUI thread only.
bool trackPopupMenu(QMenu* popup, unsigned flags, QPoint point, const WindowHandle& owner);

// SetForegroundWindow: makes the window the active one (not while a menu is captured, below).
void setForegroundWindow(const WindowHandle& window);

// One item of a popup menu, as a tray host that draws the menu itself needs it.
struct MenuEntry
{
    bool separator = false;
    QString text;
    unsigned command = 0;
    bool enabled = true;

    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// Runs show, which would show a popup with trackPopupMenu, and returns that popup's items instead of
// showing it (and the foreground stays as it is): how a window's own tray menu reaches a host that draws
// it. Empty when show tracked no menu. GUI thread only.
std::optional<std::vector<MenuEntry>> captureTrackedMenu(const std::function<void()>& show);

} // namespace platform
