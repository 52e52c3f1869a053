#include "widgetsubclass.h"

#include <QEvent>
#include <QPaintEvent>
#include <QMetaObject>

namespace platform {

WidgetSubclass::~WidgetSubclass()
{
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
    if (QWidget* target = m_widget.data())
        QMetaObject::invokeMethod(target, qOverload<>(&QWidget::update), Qt::QueuedConnection);
}

bool WidgetSubclass::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_widget && event->type() == QEvent::Paint)
        return onPaint(static_cast<QPaintEvent*>(event));
    return false;
}

} // namespace platform
