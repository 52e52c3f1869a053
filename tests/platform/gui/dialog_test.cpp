// SPDX-License-Identifier: MIT

#include "platform/gui/dialog.h"
#include "platform/gui/dialogtemplate.h"
#include "platform/gui/resources.h"
#include "platform/gui/windowmessage.h"
#include "tests/support/qtprinters.h"
#include "tests/support/templatedialog.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace platform;

namespace {

// Runs dialogs built from templates 102 and 129 through their life: how a modal run ends, how
// messages, commands and timers reach their handlers, where Enter and the system menu lead, and
// where a window first appears. DoModal returns only when its run is over, so what should end it
// is queued beforehand or done in OnInitDialog. Small subclasses record the calls that arrive.
// This limit bounds the waits, in milliseconds.
constexpr int WaitMs = 5000;

// Ends a modal run that a test failed to end, so that the failure shows instead of a hang.
void endAfterDeadline(Dialog& dialog)
{
    // With the dialog as context, the timer dies with it and cannot touch a later case's dialog.
    // No case expects -99, so a run ended here fails its comparison.
    QTimer::singleShot(WaitMs, &dialog, [&dialog] { dialog.EndDialog(-99); });
}

using testsupport::item;

} // namespace

TEST(Dialog, ModalRunEndsOnlyThroughEndDialog)
{
    // Each row acts on a running dialog and names the value DoModal must then return. The keys go
    // to an edit (1002) and a check box (1037), not to the dialog itself.
    const struct
    {
        const char* name;
        std::function<void(Dialog&)> act;
        int result;
    } cases[] = {
        {"EndDialog", [](Dialog& d) { d.EndDialog(7); }, 7},
        {"Esc", [](Dialog& d) { QTest::keyClick(dialogItem(&d, 1002), Qt::Key_Escape); }, IDCANCEL},
        {"Return", [](Dialog& d) { QTest::keyClick(dialogItem(&d, 1002), Qt::Key_Return); }, IDOK},
        {"keypad Enter",
         [](Dialog& d) { QTest::keyClick(dialogItem(&d, 1037), Qt::Key_Enter, Qt::KeypadModifier); }, IDOK},
        {"close box", [](Dialog& d) { d.close(); }, IDCANCEL},
        {"system menu Close", [](Dialog& d) { d.systemMenu()->actions().constFirst()->trigger(); }, IDCANCEL},
        {"EndDialog after hiding",
         [](Dialog& d) {
             // Hiding alone must not end the run: EndDialog comes in a later turn of the event
             // loop, and only if the run is still going does DoModal return its 5.
             d.hide();
             QTimer::singleShot(0, &d, [&d] { d.EndDialog(5); });
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(102);
        // A zero timer fires once DoModal runs the event loop, so the action meets a dialog that
        // is already running.
        QTimer::singleShot(0, &dialog, [&] { c.act(dialog); });
        endAfterDeadline(dialog);
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST(Dialog, EndedDuringInitialisationNeverShows)
{
    // Ends itself before DoModal has shown it, and counts show events, since the result 3 alone
    // would not reveal a window that appeared briefly.
    class EndingDialog : public Dialog
    {
    public:
        EndingDialog() : Dialog(102) {}
        int shows = 0;

    protected:
        bool OnInitDialog() override
        {
            Dialog::OnInitDialog();
            EndDialog(3);
            return true;
        }
        void showEvent(QShowEvent* event) override
        {
            ++shows;
            Dialog::showEvent(event);
        }
    };
    EndingDialog dialog;
    endAfterDeadline(dialog);
    EXPECT_EQ(dialog.DoModal(), 3);
    EXPECT_EQ(dialog.shows, 0);
}

TEST(Dialog, MessageMapRoutesMessagesCommandsAndTimers)
{
    // All handlers write to one list, so the test can compare the order of calls across messages,
    // commands and timers.
    class MappedDialog : public Dialog
    {
    public:
        MappedDialog() : Dialog(102)
        {
            // The sum proves that both parameters arrive: 3 from the table below plus the fixed 4
            // gives "message 7".
            onMessage(WM_APP + 1,
                      [this](quintptr w, qintptr l) { calls.push_back("message " + std::to_string(w + l)); });
            onCommand(5, [this] { calls.push_back("command 5"); });
            onTimer([this](unsigned id) {
                calls.push_back("timer " + std::to_string(id));
                // Timers repeat until killed; without this, timer 1 would fill the list long
                // before timer 3 fires.
                KillTimer(id);
            });
        }
        std::vector<std::string> calls;
    };
    MappedDialog dialog;
    // Messages without a handler (WM_APP + 2 and command 6) also return true, so the result does
    // not tell whether a handler ran; the list does.
    for (const auto& [message, wParam] :
         {std::pair{WM_APP + 1, 3u}, {WM_APP + 2, 0u}, {WM_COMMAND, 5u}, {WM_COMMAND, 6u}})
        EXPECT_TRUE(sendMessage(&dialog, message, wParam, 4));
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"message 7", "command 5"}));

    // Started again, a timer is still one timer; a killed one never fires. Timer 3 fires last, as the clock.
    dialog.calls.clear();
    dialog.SetTimer(1, std::chrono::milliseconds(1));
    dialog.SetTimer(1, std::chrono::milliseconds(1));
    dialog.SetTimer(2, std::chrono::milliseconds(1));
    dialog.KillTimer(2);
    // Timer 4 was never started: killing an unknown id must change nothing.
    dialog.KillTimer(4);
    dialog.SetTimer(3, std::chrono::milliseconds(100));
    // The wait stops at two calls. A doubled timer 1 or a surviving timer 2 would be due after 1
    // ms, well before timer 3 at 100 ms, and so take its place in the list.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.calls.size() >= 2; }, WaitMs));
    EXPECT_EQ(dialog.calls, (std::vector<std::string>{"timer 1", "timer 3"}));
}

TEST(Dialog, EnterGoesToOnOKUnlessAPushButtonHasTheFocus)
{
    // OnOK does not call the base, so Enter is counted and nothing else follows from it.
    class CountingDialog : public Dialog
    {
    public:
        CountingDialog() : Dialog(102) {}
        int oks = 0;

    protected:
        void OnOK() override { ++oks; }
    };
    // In an edit, a check box or a slider, Enter counts as OK; on push button 1006 it clicks that
    // button and OnOK stays out of it.
    const struct
    {
        int focus;
        int oks;
        int clicks;
    } cases[] = {{1002, 1, 0}, {1010, 1, 0}, {1005, 1, 0}, {1006, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.focus);
        CountingDialog dialog;
        dialog.show();
        // No button of this window looks like the default one.
        for (const QPushButton* button : dialog.findChildren<QPushButton*>())
            EXPECT_FALSE(button->isDefault());
        int clicks = 0;
        QObject::connect(item<QPushButton>(dialog, 1006), &QPushButton::clicked, [&clicks] { ++clicks; });
        QWidget* focus = dialogItem(&dialog, c.focus);
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Return);
        EXPECT_EQ(dialog.oks, c.oks);
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST(Dialog, SystemMenuOpensFromTheWindowAndReachesOnSysCommand)
{
    // Adds a separator and an entry whose data, 16, is the command id OnSysCommand should receive.
    // The override records the id and passes it on, because the base is what acts on Close.
    class MenuDialog : public Dialog
    {
    public:
        MenuDialog() : Dialog(102)
        {
            systemMenu()->addSeparator();
            systemMenu()->addAction("О Tolvane")->setData(16);
        }
        std::vector<unsigned> commands;

    protected:
        void OnSysCommand(unsigned nID) override
        {
            commands.push_back(nID);
            Dialog::OnSysCommand(nID);
        }
    };
    MenuDialog dialog;
    QMenu* menu = dialog.systemMenu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction*> actions = menu->actions();
    // Close, which the dialog brings itself, plus the separator and the entry added above.
    ASSERT_EQ(actions.size(), 3);
    // A menu text may carry its shortcut after a tab; only the part before it is compared.
    EXPECT_EQ(actions[0]->text().section('\t', 0, 0), "Close");
    EXPECT_EQ(commandId(actions[0]), SC_CLOSE);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // Hides the menu after each try, or the second gesture would pass on the menu left open by the
    // first.
    const auto opensMenu = [&](const std::function<void()>& gesture) {
        gesture();
        const bool shown = QTest::qWaitFor([&] { return menu->isVisible(); }, WaitMs);
        menu->hide();
        return shown;
    };
    const QPoint freeArea(dialog.width() - 5, dialog.height() - 5);
    // A control under this point could take the click itself, and the test would prove nothing
    // about the dialog.
    ASSERT_EQ(dialog.childAt(freeArea), nullptr);
    // Sent to the QWindow, not the widget, so the click takes the same way through Qt as a real
    // one and can become a context-menu event.
    EXPECT_TRUE(opensMenu([&] { QTest::mouseClick(dialog.windowHandle(), Qt::RightButton, {}, freeArea); }));
    // The platform turns the context-menu key into this event for the focus widget; offscreen has no
    // keyboard of its own to do so. A check box does not take it, so it reaches the dialog.
    EXPECT_TRUE(opensMenu([&] {
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        QApplication::sendEvent(dialogItem(&dialog, 1010), &menuKey);
    }));

    // Index 1 is the separator, so this is the added entry; its id 16 reaches the base too, which
    // must leave the dialog open.
    actions[2]->trigger();
    EXPECT_TRUE(dialog.isVisible());
    actions[0]->trigger();
    EXPECT_EQ(dialog.commands, (std::vector<unsigned>{16, SC_CLOSE}));
    EXPECT_FALSE(dialog.isVisible()) << "Close reaches OnCancel, which ends the dialog";
}

TEST(Dialog, FirstAppearsCentredInsideTheWorkArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Two pixels of slack, as halving odd sizes rounds the centres.
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };

    Dialog owner(102);
    owner.show();
    EXPECT_TRUE(near(owner.frameGeometry().center(), area.center()));
    // It keeps its place when shown again, also after the user has moved it (as a window manager
    // moves it: not through QWidget::move).
    owner.windowHandle()->setPosition(owner.windowHandle()->position() + QPoint(10, 10));
    // The move arrives as an event from the window system. Its 10 + 10 pixels are well beyond the
    // slack of 2, so the wait cannot end early.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !near(owner.frameGeometry().center(), area.center()); }, WaitMs));
    const QPoint placed = owner.pos();
    owner.hide();
    owner.show();
    EXPECT_EQ(owner.pos(), placed);

    // The cases share one owner and run in this order, each setting the owner's state before its
    // dialog is created. Without a visible owner, the work area is the reference again.
    const struct
    {
        const char* name;
        std::function<void()> arrange;
        std::function<bool(const QRect&)> placedWell;
    } cases[] = {
        {"over the owner", [&] { owner.show(); },
         [&](const QRect& about) { return near(about.center(), owner.frameGeometry().center()); }},
        {"owner hidden", [&] { owner.hide(); },
         [&](const QRect& about) { return near(about.center(), area.center()); }},
        {"owner at the corner",
         [&] {
             owner.show();
             // With its corner 50 pixels from the end of the work area, the owner lies mostly
             // outside; a dialog centred on it would too, so it has to be moved back inside.
             owner.move(area.bottomRight() - QPoint(50, 50));
         },
         [&](const QRect& about) { return area.contains(about); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Dialog about(129, &owner);
        about.show();
        EXPECT_TRUE(c.placedWell(about.frameGeometry()));
    }
}
