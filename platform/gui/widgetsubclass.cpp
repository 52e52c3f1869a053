#include "platform/gui/widgetsubclass.h"
#include "platform/gui/guithread.h"

#include <QEvent>
#include <QPaintEvent>

namespace platform {

WidgetSubclass::~WidgetSubclass()
{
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

void WidgetSubclass::requestRepaint()
{
    if (!m_repaintPending.exchange(true))
        postToGuiThread(this, [this] { serveRepaintRequests(); });
}

void WidgetSubclass::serveRepaintRequests()
{
    m_repaintPending = false;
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
