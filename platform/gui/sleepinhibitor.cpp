// SPDX-License-Identifier: MIT

#include "platform/gui/sleepinhibitor.h"

#include "platform/gui/messagebox.h"
#include "platform/gui/systembus.h"
#include "platform/os/logindsleep.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <utility>

namespace platform {

// Runs a LogindSleep from Qt's event loop: socket readiness or the due timer leads to process(),
// and its callback becomes prepareForSleep. Calls into it may change what it waits for, so
// follow() comes after each to set the notifiers and timer again. Until start() has found an
// answering bus, release() and awake() do nothing.
SleepInhibitor::SleepInhibitor(QString why, QObject* parent) : QObject(parent), m_why(std::move(why))
{
    m_due.setSingleShot(true);
    connect(&m_due, &QTimer::timeout, this, [this] { process(); });
}

SleepInhibitor::~SleepInhibitor() = default;

void SleepInhibitor::start()
{
    // A silent bus would never answer: nothing to follow.
    if (!systemBusAnswers())
        return;
    m_logind = std::make_unique<LogindSleep>(m_why.toStdString(),
                                             [this](bool sleeping) { emit prepareForSleep(sleeping); });
    follow();
}

void SleepInhibitor::release()
{
    if (!m_logind)
        return;
    m_logind->release();
    follow();
}

void SleepInhibitor::awake()
{
    if (!m_logind)
        return;
    m_logind->awake();
    follow();
}

void SleepInhibitor::process()
{
    // No null check: only the notifiers and the timer lead here, and follow() sets them up once
    // m_logind exists.
    m_logind->process();
    if (m_logind->impostorSignals() > 0 && !std::exchange(m_impostorSaid, true))
        std::fprintf(stderr, "%s: dropped a PrepareForSleep that did not come from logind (said once)\n",
                     qPrintable(applicationTitle()));
    follow();
}

void SleepInhibitor::follow()
{
    const int fd = m_logind->fd();
    if (fd < 0) {
        m_readable.reset();
        m_writable.reset();
        m_due.stop();
        return;
    }
    if (!m_readable) {
        m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        connect(m_readable.get(), &QSocketNotifier::activated, this, [this] { process(); });
        connect(m_writable.get(), &QSocketNotifier::activated, this, [this] { process(); });
    }
    // A socket can nearly always be written to, so left enabled with nothing to send this would
    // fire without pause.
    m_writable->setEnabled((m_logind->events() & POLLOUT) != 0);
    if (const auto deadline = m_logind->deadline()) {
        // Rounded up so the timer does not fire early: 0.4 ms left gives 1 ms, and a deadline
        // already past gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - LogindSleep::Clock::now());
        m_due.start(std::max(left, std::chrono::milliseconds(0)));
    } else {
        m_due.stop();
    }
}

} // namespace platform
