// SPDX-License-Identifier: MIT

#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// SIGTERM, SIGINT and SIGHUP taken as data: blocked in the calling thread, and so in every thread it
// starts afterwards, and read from a signalfd on the GUI thread. Construct it before any thread starts
// (before the QApplication), or another thread may take a signal's default action and kill the process.
class TerminationSignals
{
public:
    TerminationSignals();
    // Unblocks the signals again.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Calls handler on the GUI thread with the signal's number each time one arrives; needs the
    // application object.
    void watch(std::function<void(int)> handler);

private:
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace platform
