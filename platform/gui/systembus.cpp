// SPDX-License-Identifier: MIT

#include "platform/gui/systembus.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/sessionbus.h"

#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>

namespace platform {

namespace {

constexpr std::chrono::seconds AnswerBound{1};

// Passed by each caller before it touches g_answers, so that the future is set by then, whichever
// thread came first.
std::once_flag g_asked;
std::shared_future<bool> g_answers;

bool probeSystemBus()
{
    // libdbus's default when the environment names none.
    QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address.isEmpty())
        address = QByteArrayLiteral("unix:path=/run/dbus/system_bus_socket");
    // Unknown counts as answering: only a bus found silent or unreachable keeps the callers away,
    // and only the silent one is reported.
    switch (probeBus(address, std::chrono::steady_clock::now() + AnswerBound)) {
    case BusAnswer::Answered:
    case BusAnswer::Unknown:
        return true;
    case BusAnswer::Silent:
        std::fprintf(
            stderr,
            "%s: the system bus does not answer; going on without a better priority for the feeding and "
            "without stopping the board before a sleep\n",
            qPrintable(applicationTitle()));
        return false;
    case BusAnswer::Unreachable:
        break;
    }
    return false;
}

} // namespace

void askSystemBus()
{
    // The async policy forces a thread of its own; a deferred probe would run only inside the
    // first get(). Shared, because a plain future gives its result once and there are several
    // callers.
    std::call_once(g_asked, [] { g_answers = std::async(std::launch::async, probeSystemBus).share(); });
}

bool systemBusAnswers()
{
    askSystemBus();
    return g_answers.get();
}

} // namespace platform
