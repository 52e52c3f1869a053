// SPDX-License-Identifier: MIT

#include "platform/gui/displayloss.h"

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <unistd.h>

namespace platform {

namespace {

std::function<void()> g_beforeEnd;
// Atomic: another thread may log in the moment between the installation and this store.
std::atomic<QtMessageHandler> g_previous{nullptr};
std::atomic_flag g_ending = ATOMIC_FLAG_INIT;

// Qt's xcb platform and its Xlib error handler both begin so, right before they call exit().
bool reportsDisplayLoss(const QString& message)
{
    return message.startsWith(QLatin1String("The X11 connection broke"));
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!reportsDisplayLoss(message)) {
        if (const QtMessageHandler previous = g_previous.load())
            previous(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        return;
    }
    // A second thread that notices waits for the first one's end.
    if (g_ending.test_and_set()) {
        for (;;)
            pause();
    }
    g_beforeEnd();
    _exit(1);
}

} // namespace

void onDisplayLost(std::function<void()> beforeEnd)
{
    g_beforeEnd = std::move(beforeEnd);
    g_previous = qInstallMessageHandler(handleMessage);
}

} // namespace platform
