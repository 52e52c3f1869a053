/*
 * Checks the warning box of platform::messageBox, called on the GUI thread and from a worker. On
 * the GUI thread the call blocks, so a timer set beforehand finds the box from inside its event
 * loop and clicks it. With a worker the test's own thread plays the GUI thread: it runs events
 * until shownBoxes() finds one box, then clicks it or ends the worker. The worker tests wait for
 * exactly one visible box, so a box left over from an earlier test would upset them.
 */
#include "platform/gui/messagebox.h"
#include "platform/os/workerthread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace std::chrono_literals;

// The visible warning boxes, wherever they came from.
QList<QMessageBox*> shownBoxes()
{
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
            boxes.append(box);
    return boxes;
}

void expectWarningBox(QMessageBox* box, const QString& text)
{
    EXPECT_EQ(box->text(), text);
    EXPECT_EQ(box->icon(), QMessageBox::Warning);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("messagebox_test")); // the executable's base name
    EXPECT_EQ(box->buttons().size(), 1);
}

TEST(MessageBox, OnTheGuiThreadItIsModalAndAnsweredWithOk)
{
    bool checked = false;
    // Has to be queued before messageBox() is called, as nothing after that call runs until the
    // box is answered.
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        expectWarningBox(box, QStringLiteral("Поток завершен"));
        // Shows that the box was really seen; the return value alone would not.
        checked = true;
        QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    });
    EXPECT_EQ(platform::messageBox(QStringLiteral("Поток завершен")), platform::IDOK);
    EXPECT_TRUE(checked);
}

TEST(MessageBox, AWorkerWaitsForItsBoxWhileTheGuiThreadGoesOn)
{
    std::atomic<int> answer{-1};
    QString built;
    platform::WorkerThread worker([&] {
        // A text built on the worker, as the program's are: the sanitizer run sees how it crosses over.
        built = QStringLiteral("Error writing to USB.\nWrote %1 of %2 bytes.").arg(0).arg(64);
        answer = platform::messageBox(built);
        return 1u;
    });
    worker.resume();
    ASSERT_TRUE(QTest::qWaitFor([] { return shownBoxes().size() == 1; }, 5000));
    QMessageBox* box = shownBoxes().first();
    expectWarningBox(box, QStringLiteral("Error writing to USB.\nWrote 0 of 64 bytes."));
    // The box holds a text of its own: no text's data is shared between the two threads.
    EXPECT_FALSE(box->text().isSharedWith(built));
    EXPECT_FALSE(box->isModal()); // the main window stays usable
    // A wait of 0 ms just asks: the worker must still be inside messageBox().
    EXPECT_FALSE(worker.wait(0ms));

    QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
    EXPECT_TRUE(worker.wait(5s));
    EXPECT_EQ(answer, platform::IDOK);
    EXPECT_EQ(worker.exitCode(), 1u);
}

TEST(MessageBox, AWorkerEndedByForceTakesItsBoxAlong)
{
    std::atomic<bool> returned{false};
    platform::WorkerThread worker([&] {
        platform::messageBox(QStringLiteral("Error reading from USB."));
        returned = true;
        return 1u;
    });
    worker.resume();
    ASSERT_TRUE(QTest::qWaitFor([] { return shownBoxes().size() == 1; }, 5000));
    // The 2 becomes the exit code, which tells this end from the lambda's own return of 1.
    worker.terminate(2);
    EXPECT_TRUE(worker.wait(5s));
    EXPECT_EQ(worker.exitCode(), 2u);
    EXPECT_FALSE(returned);
    // The box goes away through the GUI thread's event loop, so events must run before it can
    // disappear.
    EXPECT_TRUE(QTest::qWaitFor([] { return shownBoxes().isEmpty(); }, 5000));
}

} // namespace
