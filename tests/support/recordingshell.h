// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/notificationarea.h"

#include <QImage>
#include <QSet>
#include <QString>

#include <mutex>
#include <vector>

namespace testsupport {

// One request the shell received, and its answer.
struct Call
{
    unsigned message;
    platform::WindowHandle window;
    unsigned id;
    unsigned flags;
    unsigned callbackMessage;
    QImage picture; // null for none
    QString tip;
    bool accepted;
};

// A shell that holds icons as a real one does (adds of a held icon, modifies and deletes of an unknown one
// are refused) and records every request, from any thread. loseIcons() is a shell that restarted.
class RecordingShell : public platform::Shell
{
public:
    bool notifyIcon(unsigned message, const platform::NotifyIconData& data) override;
    void loseIcons();
    std::vector<Call> calls() const;
    Call last() const;
    size_t count() const;

private:
    mutable std::mutex m_mutex;
    QSet<std::pair<platform::WindowHandle, unsigned>> m_icons;
    std::vector<Call> m_calls;
};

} // namespace testsupport
