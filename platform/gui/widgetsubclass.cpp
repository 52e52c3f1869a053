// SPDX-License-Identifier: MIT

#include "platform/gui/widgetsubclass.h"
#include "platform/gui/guithread.h"

#include <QEvent>
#include <QPaintEvent>

#include <utility>

namespace platform {

WidgetSubclass::~WidgetSubclass()
{
    // Waiting jobs hold a bare this; one left in the queue would run on a destroyed object.
    cancelGuiThreadJobs(this);
    if (m_widget)
        m_widget->removeEventFilter(this);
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

void WidgetSubclass::requestRepaint(const QRect& area)
{
    std::lock_guard lock(m_repaintMutex);
    // A null rectangle means the whole widget. It adds nothing to the area below, so the flag has
    // to remember it.
    m_repaintWhole = m_repaintWhole || area.isNull();
    // The union is the bounding rectangle: two 10x10 areas at x 0 and x 20 become one 30 wide.
    m_repaintArea |= area;
    // Only the first request posts a job; later ones just widen what that job will find.
    if (!std::exchange(m_repaintPending, true))
        postToGuiThread(this, [this] { serveRepaintRequests(); });
}

void WidgetSubclass::serveRepaintRequests()
{
    bool whole;
    QRect area;
    {
        std::lock_guard lock(m_repaintMutex);
        // Cleared together with the areas under one lock, so a request coming after this posts a
        // job of its own instead of being lost.
        m_repaintPending = false;
        whole = std::exchange(m_repaintWhole, false);
        area = std::exchange(m_repaintArea, QRect());
    }
    if (m_widget) {
        if (whole)
            m_widget->update();
        else
            m_widget->update(area);
    }
    // Called without the lock, so an override may request another repaint; it is called even when
    // the widget is gone.
    onRepaintRequested();
}

bool WidgetSubclass::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_widget && event->type() == QEvent::Paint)
        return onPaint(static_cast<QPaintEvent*>(event));
    return false;
}

} // namespace platform
