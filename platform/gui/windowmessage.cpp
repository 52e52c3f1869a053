// SPDX-License-Identifier: MIT

#include "platform/gui/windowmessage.h"
#include "platform/gui/resources.h"

#include <QAction>
#include <QCoreApplication>
#include <QHash>
#include <QMenu>
#include <QMutex>

#include <utility>

namespace platform {

WindowHandle::WindowHandle(QWidget* widget) : m_widget(widget), m_key(reinterpret_cast<quintptr>(widget))
{
}

WindowMessage::WindowMessage(unsigned message, quintptr wParam, qintptr lParam)
    : QEvent(eventType()), m_message(message), m_wParam(wParam), m_lParam(lParam)
{
}

QEvent::Type WindowMessage::eventType()
{
    // Registered at the first use and kept, since each registration would give a different type.
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

unsigned registerWindowMessage(const char* name)
{
    constexpr unsigned first = 0xC000;
    constexpr unsigned last = 0xFFFF;
    static QMutex mutex;
    static QHash<QByteArray, unsigned> numbers;
    const QByteArray key = QByteArray(name).toLower(); // atom names ignore case
    QMutexLocker lock(&mutex);
    if (const auto found = numbers.constFind(key); found != numbers.cend())
        return *found;
    // Nothing is ever removed, so the count is the next free offset: the first name gets 0xC000,
    // the second 0xC001. After 16384 names the number would be 0x10000, and new names get 0 while
    // the known ones keep theirs.
    const unsigned number = first + static_cast<unsigned>(numbers.size());
    if (number > last)
        return 0;
    numbers.insert(key, number);
    return number;
}

bool postMessage(const WindowHandle& window, unsigned message, quintptr wParam, qintptr lParam)
{
    QWidget* widget = window.widget();
    if (!widget)
        return false;
    // The event queue takes ownership and deletes the event, so it must be on the heap;
    // sendMessage, which is done with its event on return, keeps it on the stack.
    QCoreApplication::postEvent(widget, new WindowMessage(message, wParam, lParam));
    return true;
}

namespace {

// Where trackPopupMenu puts the popup's items while a capture runs. GUI thread only.
std::optional<std::vector<MenuEntry>>* g_capture = nullptr;

std::vector<MenuEntry> entriesOf(const QMenu* popup)
{
    std::vector<MenuEntry> entries;
    // Hidden actions are left out, so the host draws only what the popup itself would show.
    for (const QAction* action : popup->actions()) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator())
            entries.push_back({true, QString(), 0, true});
        else
            entries.push_back({false, action->text(), commandId(action), action->isEnabled()});
    }
    return entries;
}

} // namespace

bool sendMessage(const WindowHandle& window, unsigned message, quintptr wParam, qintptr lParam)
{
    QWidget* widget = window.widget();
    if (!widget)
        return false;
    WindowMessage event(message, wParam, lParam);
    QCoreApplication::sendEvent(widget, &event);
    return true;
}

void setForegroundWindow(const WindowHandle& window)
{
    if (QWidget* widget = window.widget(); widget && !g_capture)
        widget->activateWindow();
}

std::optional<std::vector<MenuEntry>> captureTrackedMenu(const std::function<void()>& show)
{
    std::optional<std::vector<MenuEntry>> captured;
    // The outer capture is put back afterwards, so a capture started within show keeps its items
    // apart from the outer one's.
    auto* const outer = std::exchange(g_capture, &captured);
    show();
    g_capture = outer;
    return captured;
}

bool trackPopupMenu(QMenu* popup, unsigned flags, QPoint point, const WindowHandle& owner)
{
    // No command is posted, as nothing was chosen yet. If show tracks several popups, the last
    // one's items remain.
    if (g_capture) {
        *g_capture = entriesOf(popup);
        return false;
    }
    // The popup is not on screen yet, so its size hint serves for placing it. At x 500 a menu 200
    // wide starts at 400 when centred and at 300 when right-aligned; centring wins if both flags
    // are set.
    const QSize size = popup->sizeHint();
    if (flags & TPM_CENTERALIGN)
        point.rx() -= size.width() / 2;
    else if (flags & TPM_RIGHTALIGN)
        point.rx() -= size.width();
    if (flags & TPM_BOTTOMALIGN)
        point.ry() -= size.height();
    else if (flags & TPM_VCENTERALIGN)
        point.ry() -= size.height() / 2;
    // Runs an event loop of its own until the menu closes, so the owner may be gone afterwards;
    // postMessage then drops the command, and the result is still true.
    const QAction* chosen = popup->exec(point);
    if (!chosen)
        return false;
    postMessage(owner, WM_COMMAND, commandId(chosen), 0);
    return true;
}

} // namespace platform
