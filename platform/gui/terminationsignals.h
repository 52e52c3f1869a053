// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/blockedsignals.h"

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// SIGTERM, SIGINT and SIGHUP taken as data and read on the GUI thread. Construct it before any thread
// starts (before the QApplication), as BlockedSignals says.
class TerminationSignals
{
public:
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Calls handler on the GUI thread with the signal's number each time one arrives; needs the
    // application object.
    void watch(std::function<void(int)> handler);

private:
    BlockedSignals m_signals;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace platform
