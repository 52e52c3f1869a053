#include "tolvaneapp.h"

#include "sessionlock.h"
#include "tolvanedlg.h"

#include <QApplication>

int CTolvaneApp::InitInstance(int argc, char** argv)
{
    // Held for the life of the process; the kernel drops it however the process ends.
    static platform::SessionLock instanceLock("STARTMutex");
    if (instanceLock.outcome() == platform::SessionLock::Outcome::HeldElsewhere)
        return 0;

    QApplication application(argc, argv);
    // Our own modal loop ends the program, not the last window closing (the About box while hidden).
    QApplication::setQuitOnLastWindowClosed(false);

    CTolvaneDlg dialog;
    dialog.DoModal();
    return 0;
}

int main(int argc, char** argv)
{
    CTolvaneApp application;
    return application.InitInstance(argc, argv);
}
