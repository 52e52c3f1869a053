/*
 * Hands a widget's paint events to onPaint through an event filter, and carries repaint requests
 * to this object's thread through an eventfd. requestRepaint adds to the counter, the notifier
 * wakes serveRepaintRequests, and that drains the counter and calls update. The paint event that
 * follows comes back through eventFilter.
 */
#include "widgetsubclass.h"

#include <QEvent>
#include <QPaintEvent>
#include <QSocketNotifier>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

WidgetSubclass::WidgetSubclass() : m_requestFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_requestNotifier = new QSocketNotifier(m_requestFd, QSocketNotifier::Read, this);
    connect(m_requestNotifier, &QSocketNotifier::activated, this, [this] { serveRepaintRequests(); });
}

WidgetSubclass::~WidgetSubclass()
{
    if (m_widget)
        m_widget->removeEventFilter(this);
    delete m_requestNotifier;
    ::close(m_requestFd);
}

void WidgetSubclass::attach(QWidget* widget)
{
    if (!widget || widget == m_widget)
        return;
    if (m_widget)
        m_widget->removeEventFilter(this);
    m_widget = widget;
    widget->installEventFilter(this);
}

void WidgetSubclass::requestRepaint()
{
    // Fails only when the counter is full, and then a request is pending anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_requestFd, &one, sizeof one);
}

void WidgetSubclass::serveRepaintRequests()
{
    std::uint64_t requests = 0;
    // One read takes the whole count and resets it to zero, so three requests made before it lead
    // to one update. Left unread, the descriptor would stay readable and the notifier would keep
    // firing.
    [[maybe_unused]] const ssize_t taken = ::read(m_requestFd, &requests, sizeof requests);
    if (m_widget)
        m_widget->update();
    onRepaintRequested();
}

bool WidgetSubclass::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_widget && event->type() == QEvent::Paint)
        return onPaint(static_cast<QPaintEvent*>(event));
    return false;
}

} // namespace platform
