// SPDX-License-Identifier: MIT

#include "platform/gui/messagebox.h"
#include "platform/gui/guithread.h"
#include "platform/gui/texts.h"
#include "platform/os/workerthread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>

#include <cstdio>
#include <memory>
#include <poll.h>

namespace platform {

namespace {

QMessageBox* makeBox(const QString& text)
{
    // The journal keeps what a session's program writes: the box can be found after nobody saw it.
    QString line = text;
    line.replace(QRegularExpression(QStringLiteral("[\\r\\n]+")), QStringLiteral(" "));
    std::fprintf(stderr, "%s: %s\n", qPrintable(applicationTitle()), qPrintable(line));
    std::fflush(stderr);
    auto* box = new QMessageBox(QMessageBox::Warning, applicationTitle(), text, QMessageBox::Ok);
    // Qt's own button text stays "OK" in some languages (Russian among them) that write it otherwise.
    box->button(QMessageBox::Ok)->setText(text::translated(text::Ok));
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

// A box asked for by another thread: shown by the GUI thread, answered through the wake-up.
struct PendingBox
{
    WakeUp answered; // signalled by the GUI thread once the box is gone
    QPointer<QMessageBox> box;
};

} // namespace

QString applicationTitle()
{
    // The running file as the kernel names it, also before the application object exists: a copy of the
    // program under another name shows that name.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).completeBaseName();
}

int messageBox(const QString& text)
{
    QApplication* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!application)
        return 0;
    if (QThread::currentThread() == application->thread()) {
        QMessageBox* box = makeBox(text);
        box->exec();
        return IDOK;
    }

    auto pending = std::make_shared<PendingBox>();
    // The GUI thread gets a text of its own: with a shared one (a text built with arg(), say) both threads
    // would change its reference count, partly in Qt's code, where the sanitizer cannot see it.
    postToGuiThread(pending.get(), [pending, ownText = QString(text.constData(), text.size())] {
        QMessageBox* box = makeBox(ownText);
        box->setWindowModality(Qt::NonModal);
        QObject::connect(box, &QDialog::finished, [pending] { pending->answered.signal(); });
        pending->box = box;
        box->show();
    });
    try {
        waitReady(pending->answered.fd(), POLLIN);
    } catch (const ThreadTerminated&) {
        // The box dies with the thread that asked for it.
        postToGuiThread(pending.get(), [pending] {
            if (pending->box)
                pending->box->close();
        });
        throw;
    }
    return IDOK;
}

} // namespace platform
