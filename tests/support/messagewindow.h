// SPDX-License-Identifier: MIT

#pragma once

#include <QWidget>

#include <vector>

namespace testsupport {

// A window that keeps the window messages it receives.
class MessageWindow : public QWidget
{
public:
    struct Message
    {
        unsigned message;
        quintptr wParam;
        qintptr lParam;
        bool operator==(const Message&) const = default;
    };
    std::vector<Message> messages;

protected:
    bool event(QEvent* event) override;
};

} // namespace testsupport
