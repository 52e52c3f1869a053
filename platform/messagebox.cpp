#include "messagebox.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace platform {

QString applicationTitle()
{
    // applicationFilePath() resolves /proc/self/exe: a copy of the program under another name shows that name.
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

int messageBox(const QString& text)
{
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;
    QMessageBox box(QMessageBox::Warning, applicationTitle(), text, QMessageBox::Ok);
    box.exec();
    return QMessageBox::Ok;
}

} // namespace platform
