#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

class QPaintEvent;

namespace platform {

// Takes over a widget that a dialog template created, the way a control class takes over a window:
// the widget stays where the template put it, and its paint events come to onPaint. Binding happens
// once, through DDX_Control.
class WidgetSubclass : public QObject
{
public:
    WidgetSubclass() = default;
    ~WidgetSubclass() override;

    // Starts handling the widget's events; a second call with the same widget does nothing.
    void attach(QWidget* widget);
    QWidget* widget() const { return m_widget; }

protected:
    // The widget needs painting; true when handled (the widget's own painting is then skipped).
    virtual bool onPaint(QPaintEvent* event) = 0;

    // Asks the widget's thread to repaint it; callable from any thread.
    void requestRepaint();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    QPointer<QWidget> m_widget;
};

} // namespace platform
