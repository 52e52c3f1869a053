#include "source/tolvaneapp.h"

#include "platform/gui/resources.h"
#include "platform/os/sessionlock.h"
#include "source/commandline.h"
#include "source/resourceids.h"
#include "source/tolvanedlg.h"

#include <QApplication>
#include <QPixmap>

int CTolvaneApp::InitInstance(int argc, char** argv)
{
    // --help, --version and --autostart need no display and must not take the lock from a running copy.
    if (const std::optional<int> status = commandline::run(argc, argv))
        return *status;

    // Held for the life of the process; the kernel drops it however the process ends.
    static platform::SessionLock instanceLock("STARTMutex");
    if (instanceLock.outcome() == platform::SessionLock::Outcome::HeldElsewhere)
        return 0;

    QApplication application(argc, argv);
    // Our own modal loop ends the program, not the last window closing (the About box while hidden).
    QApplication::setQuitOnLastWindowClosed(false);
    // Where settings would live; the program stores none.
    QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
    // Ties the window to its installed desktop entry (the Wayland app id) for the icon and the task bar.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tolvane.Tolvane"));
    // The window's own icon is absent from the resources; the desktop still gets one for the taskbar.
    QApplication::setWindowIcon(QPixmap::fromImage(platform::loadIcon(nullptr, IDI_IDLE)));

    CTolvaneDlg dialog;
    dialog.DoModal();
    return 0;
}

int main(int argc, char** argv)
{
    CTolvaneApp application;
    return application.InitInstance(argc, argv);
}
