// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <QRect>

#include <mutex>

class QPaintEvent;

namespace platform {

// Takes over a widget that a dialog template created, the way a control class takes over a window:
// the widget stays where the template put it, and its paint events come to onPaint. Binding happens
// once, through DDX_Control. Made on the widget's (GUI) thread.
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

    // Asks the GUI thread to repaint the widget (or only the area given) and then to call
    // onRepaintRequested; callable from any thread and never waits. Requests made before the GUI thread
    // gets to them are served once, for all their areas.
    void requestRepaint(const QRect& area = QRect());
    virtual void onRepaintRequested() {}

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void serveRepaintRequests();

    QPointer<QWidget> m_widget;
    std::mutex m_repaintMutex;
    bool m_repaintPending = false; // the two below are set while a request waits
    bool m_repaintWhole = false;
    QRect m_repaintArea;
};

} // namespace platform
