// SPDX-License-Identifier: MIT

#include "source/tolvaneapp.h"

#include "platform/gui/displayloss.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/resources.h"
#include "platform/gui/sessionbus.h"
#include "platform/gui/systembus.h"
#include "platform/gui/terminationsignals.h"
#include "platform/os/sessionlock.h"
#include "source/commandline.h"
#include "source/resourceids.h"
#include "source/tolvanedlg.h"

#include <QApplication>
#include <QPixmap>

#include <cstdio>
#include <optional>
#include <xcb/xcb.h>

namespace {

// The window and its menus are placed at global coordinates, which Wayland does not give to clients:
// on a Wayland session the program runs through XWayland unless the user chose a platform.
void chooseXcbOnWayland()
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
}

// Without a display Qt aborts with a core dump and advice to reinstall; say what is wrong instead.
// Only the xcb platform (Qt's default here) is checked: any other the user chose reports for itself.
std::optional<QByteArray> displayProblem()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM").split(':').first().split(';').first();
    if (!platform.isEmpty() && platform != "xcb")
        return std::nullopt;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return QByteArrayLiteral(
            "cannot open the display: DISPLAY is not set; is a desktop session running?");
    xcb_connection_t* connection = xcb_connect(display.constData(), nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed)
        return "cannot open the display \"" + display + "\"; is a desktop session running?";
    return std::nullopt;
}

} // namespace

int CTolvaneApp::InitInstance(int argc, char** argv)
{
    // --help, --version and --autostart need no display and must not take the lock from a running copy.
    if (const std::optional<int> status = commandline::run(argc, argv))
        return *status;

    // Before any thread starts, so that no thread but the GUI thread's watcher ever gets them.
    static platform::TerminationSignals terminationSignals;

    // Held for the life of the process; the kernel drops it however the process ends.
    static platform::SessionLock instanceLock("STARTMutex");
    if (instanceLock.outcome() == platform::SessionLock::Outcome::HeldElsewhere) {
        std::fprintf(stderr, "%s: already running in this session\n",
                     qPrintable(platform::applicationTitle()));
        return 0;
    }

    chooseXcbOnWayland();
    if (const std::optional<QByteArray> problem = displayProblem()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(platform::applicationTitle()), problem->constData());
        return 1;
    }

    // Both buses asked at once: together they hold the start for about a second at most.
    platform::askSystemBus();
    platform::checkSessionBus();
    QApplication application(argc, argv);
    // The texts in the user's language (Qt's own too), before anything shows one.
    platform::installTranslations(nullptr, QStringLiteral("tolvane"));
    // Our own modal loop ends the program, not the last window closing (the About box while hidden).
    QApplication::setQuitOnLastWindowClosed(false);
    // Where settings would live; the program stores none.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    // Ties the window to its installed desktop entry (the Wayland app id) for the icon and the task bar.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
    // The window's own icon is absent from the resources; the desktop still gets one for the taskbar.
    QApplication::setWindowIcon(QPixmap::fromImage(platform::loadIcon(nullptr, IDI_IDLE)));

    CTolvaneDlg dialog;
    // A display that goes away (the X server ended or crashed) ends the session as a logout does, without
    // the exit handlers, which would race the worker.
    platform::onDisplayLost([&dialog] {
        const bool stopped = dialog.EndFeeding();
        std::fprintf(stderr, "%s: the connection to the display broke; ending%s\n",
                     qPrintable(platform::applicationTitle()),
                     stopped ? " after a stop command to the watchdog board" : "");
    });
    // Logout, shutdown and kill: the watchdog is stopped before the program ends. Every loop ends,
    // a box's or a menu's included, as nobody is there to answer them.
    auto endSession = [&dialog] {
        dialog.EndSession();
        QCoreApplication::exit(0);
    };
    terminationSignals.watch([endSession](int) { endSession(); });
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &dialog, endSession);
    dialog.DoModal();
    return 0;
}

int main(int argc, char** argv)
{
    CTolvaneApp application;
    return application.InitInstance(argc, argv);
}
