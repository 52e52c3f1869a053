// SPDX-License-Identifier: MIT

#pragma once

#include <QString>

#include <mutex>

// The tray tooltip text, shared by the window (which replaces it) and the worker (which shows it):
// replaced and read whole, under its lock.
class TrayTip
{
public:
    void set(const QString& text);
    QString get() const;

private:
    mutable std::mutex m_lock;
    QString m_text;
};
