// SPDX-License-Identifier: MIT

#include "platform/gui/messagebox.h"
#include "platform/os/workerthread.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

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

// Standard error caught in a pipe for the life of the object.
class StderrCapture
{
public:
    StderrCapture()
    {
        if (pipe2(m_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
            ADD_FAILURE() << "no pipe";
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(m_pipe[1], STDERR_FILENO);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
    // What has been written so far.
    const std::string& text()
    {
        char chunk[4096];
        for (ssize_t n; (n = ::read(m_pipe[0], chunk, sizeof chunk)) > 0;)
            m_text.append(chunk, static_cast<std::size_t>(n));
        return m_text;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    std::string m_text;
};

// Our lines only: Qt's platform plugin writes warnings of its own there.
std::string ourLines(const std::string& text)
{
    std::string lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.starts_with("messagebox_test: "))
            lines += line + "\n";
    return lines;
}

// A box nobody sees (the program started by the session) still leaves its text in the journal: one
// line, written as the box appears, from the GUI thread or for a worker.
TEST(MessageBox, ItsTextGoesToStandardErrorAsOneLineWhenItAppears)
{
    StderrCapture captured;
    const std::string line =
        "messagebox_test: Error writing to USB. Wrote 0 of 64 bytes. Application is aborting. "
        "Reset hardware and try again.\n";
    const QString text = QStringLiteral("Error writing to USB.\nWrote 0 of 64 bytes.\n\nApplication is "
                                        "aborting.\nReset hardware and try again.");

    std::string seenWhileShown;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }));
        seenWhileShown = ourLines(captured.text());
        QTest::mouseClick(qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->buttons().first(),
                          Qt::LeftButton);
    });
    platform::messageBox(text);
    EXPECT_EQ(seenWhileShown, line);

    platform::WorkerThread worker([&] { return static_cast<unsigned>(platform::messageBox(text)); });
    worker.resume();
    ASSERT_TRUE(QTest::qWaitFor([] { return shownBoxes().size() == 1; }, 5000));
    EXPECT_EQ(ourLines(captured.text()), line + line);
    QTest::mouseClick(shownBoxes().first()->buttons().first(), Qt::LeftButton);
    EXPECT_TRUE(worker.wait(5s));
}

TEST(MessageBox, OnTheGuiThreadItIsModalAndAnsweredWithOk)
{
    bool checked = false;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }));
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        expectWarningBox(box, QStringLiteral("Поток завершен"));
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
    worker.terminate(2);
    EXPECT_TRUE(worker.wait(5s));
    EXPECT_EQ(worker.exitCode(), 2u);
    EXPECT_FALSE(returned);
    EXPECT_TRUE(QTest::qWaitFor([] { return shownBoxes().isEmpty(); }, 5000));
}

} // namespace
