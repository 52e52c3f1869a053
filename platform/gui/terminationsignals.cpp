// SPDX-License-Identifier: MIT

#include "platform/gui/terminationsignals.h"

#include <QSocketNotifier>

#include <csignal>

namespace platform {

TerminationSignals::TerminationSignals() : m_signals({SIGTERM, SIGINT, SIGHUP})
{
}

// Defined here, where QSocketNotifier is complete, as the unique_ptr's deleter needs.
TerminationSignals::~TerminationSignals() = default;

void TerminationSignals::watch(std::function<void(int)> handler)
{
    // A second call replaces the notifier, and the earlier handler goes with it.
    m_notifier = std::make_unique<QSocketNotifier>(m_signals.fd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this, handler = std::move(handler)] {
        // One activation may stand for several signals, so take them until 0 says none is left.
        while (const int signal = m_signals.take())
            handler(signal);
    });
}

} // namespace platform
