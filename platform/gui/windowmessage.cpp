// SPDX-License-Identifier: MIT

#include "platform/gui/windowmessage.h"
#include "platform/gui/resources.h"

#include <QCoreApplication>
#include <QHash>
#include <QMenu>
#include <QMutex>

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
    QCoreApplication::postEvent(widget, new WindowMessage(message, wParam, lParam));
    return true;
}

bool trackPopupMenu(QMenu* popup, unsigned flags, QPoint point, const WindowHandle& owner)
{
    const QSize size = popup->sizeHint();
    if (flags & TPM_CENTERALIGN)
        point.rx() -= size.width() / 2;
    else if (flags & TPM_RIGHTALIGN)
        point.rx() -= size.width();
    if (flags & TPM_BOTTOMALIGN)
        point.ry() -= size.height();
    else if (flags & TPM_VCENTERALIGN)
        point.ry() -= size.height() / 2;
    const QAction* chosen = popup->exec(point);
    if (!chosen)
        return false;
    postMessage(owner, WM_COMMAND, commandId(chosen), 0);
    return true;
}

} // namespace platform
