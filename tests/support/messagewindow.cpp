// SPDX-License-Identifier: MIT

#include "tests/support/messagewindow.h"

#include "platform/gui/windowmessage.h"

namespace testsupport {

// Keeps the three values of each window message in arrival order, copied out because the event
// does not outlive its delivery, and passes other events to QWidget.
bool MessageWindow::event(QEvent* event)
{
    if (event->type() != platform::WindowMessage::eventType())
        return QWidget::event(event);
    const auto* message = static_cast<const platform::WindowMessage*>(event);
    messages.push_back({message->message(), message->wParam(), message->lParam()});
    return true;
}

} // namespace testsupport
