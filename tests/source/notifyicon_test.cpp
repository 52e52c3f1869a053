// SPDX-License-Identifier: MIT

#include "platform/gui/notificationarea.h"
#include "platform/gui/resources.h"
#include "platform/gui/windowmessage.h"
#include "source/notifyicon.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/messagewindow.h"
#include "tests/support/recordingshell.h"

#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace platform;
using testsupport::Call;
using testsupport::RecordingShell;

namespace {

// Icons 143, 144 and "lamp", text 143 and 150, menu 143 with two popups.
const Module trayModule(QStringLiteral(":/trayres"));

// Reaches the members the hook and the menu use; a derived class is how the two callbacks get set.
class TestIcon : public CNotifyIcon
{
public:
    using CNotifyIcon::CNotifyIcon;

    std::optional<QString> stored() const
    {
        // A null pointer means that no tooltip was ever given, while an empty string is a tooltip
        // without text. The optional keeps the two apart, which a plain QString comparison would
        // not.
        return m_pszTip ? std::optional(QString::fromUtf16(m_pszTip.get())) : std::nullopt;
    }
    bool holdsPicture() const { return !m_hCurIcon.isNull(); }
    unsigned callbackMessage() const { return m_uCallbackMsg; }
    unsigned menuID() const { return m_uMenuID; }
    const Module* module() const { return m_hResInstance; }
    void setOnRightClick(OnRightClickFn function) { m_pfnOnRightClick = function; }
    void setPrepareMenu(PrepareMenuFn function) { m_pfnPrepareMenu = function; }
};

using Owner = testsupport::MessageWindow;

// Loads the expected image straight from the resources, without going through the icon class. A
// name that does not exist gives a null QImage, so use only names the resource holds, or a
// comparison could pass with nothing loaded on either side.
QImage picture(const QString& name)
{
    return QImage(QStringLiteral(":/trayres/icons/%1.xpm").arg(name));
}

// Routes the shell requests of every icon in a test to a recorder. Icons are locals of the test
// body, so they are destroyed, and send their last request, while the recorder is still installed.
class NotifyIconTest : public ::testing::Test
{
protected:
    void SetUp() override { setShell(&shell); }
    // The recorder is a member of the fixture and dies with it, so the pointer has to be taken
    // back first.
    void TearDown() override { setShell(nullptr); }

    RecordingShell shell;
    Owner owner;
};

TEST_F(NotifyIconTest, ConstructorFormsAddWithTheirCallbackMessageTipAndMenu)
{
    const QString tip = QStringLiteral("Tolvane   timeout - 1000ms");
    // A null QString behind a valid pointer: it is the pointer that says whether a tooltip was
    // given, so this one counts as an empty tooltip.
    const QString empty;
    // A constructor given 0 as its callback message falls back to this registered number, as the
    // second and the last case expect.
    const unsigned registered = RegisterNotifyMessage();
    EXPECT_EQ(registered, registerWindowMessage("CNotifyIcon_regMsg"));
    struct Case
    {
        const char* name;
        // Returns a raw pointer that the loop takes over at once.
        std::function<TestIcon*(QWidget*)> make;
        unsigned id, flags, callbackMessage;
        QImage picture;
        // The text sent to the shell. It is empty both for an empty tooltip and for none, so the
        // NIF_TIP flag and the stored copy tell those cases apart.
        QString recordTip;
        std::optional<QString> stored;
        unsigned menuID;
        // The module kept for loading the menu: null when the menu number is 0, even though the
        // icon itself came from a module.
        const Module* module;
    };
    // In form 2 one number serves as icon id, picture, text and menu: 143 with a null tip finds
    // text 143, while 144 has no text and is added without NIF_TIP. Forms 3 and 4 take the id
    // apart from the picture, so id 7 goes with "lamp" and id 8 with picture 144.
    const std::vector<Case> cases = {
        {"form 2, empty tip",
         [&](QWidget* w) { return new TestIcon(w, 143, WM_TRAYNOTIFY, &trayModule, &empty); }, 143,
         NIF_MESSAGE | NIF_ICON | NIF_TIP, WM_TRAYNOTIFY, picture("143"), "", QString(""), 143, &trayModule},
        {"form 2, tip from text 143",
         [&](QWidget* w) { return new TestIcon(w, 143, 0, &trayModule, nullptr); }, 143,
         NIF_MESSAGE | NIF_ICON | NIF_TIP, registered, picture("143"), "Tolvane: значок 143",
         QString("Tolvane: значок 143"), 143, &trayModule},
        {"form 2, no text 144", [&](QWidget* w) { return new TestIcon(w, 144, 9, &trayModule, nullptr); },
         144, NIF_MESSAGE | NIF_ICON, 9, picture("144"), "", std::nullopt, 144, &trayModule},
        {"form 3, no menu",
         [&](QWidget* w) { return new TestIcon(w, 7, &trayModule, QStringLiteral("lamp"), &tip, 0, 1234); },
         7, NIF_MESSAGE | NIF_ICON | NIF_TIP, 1234, picture("lamp"), tip, tip, 0, nullptr},
        {"form 4, menu 143",
         [&](QWidget* w) { return new TestIcon(w, 8, &trayModule, quint16{144}, nullptr, quint16{143}, 0); },
         8, NIF_MESSAGE | NIF_ICON, registered, picture("144"), "", std::nullopt, 143, &trayModule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The icon is deleted at the end of each pass, after the checks, so the delete it sends
        // cannot be mistaken for the add read below.
        std::unique_ptr<TestIcon> icon(c.make(&owner));
        EXPECT_TRUE(icon->IsShown());
        const Call add = shell.last();
        EXPECT_EQ(add.message, NIM_ADD);
        EXPECT_EQ(add.window, WindowHandle(&owner));
        EXPECT_EQ(add.id, c.id);
        EXPECT_EQ(add.flags, c.flags);
        EXPECT_EQ(add.callbackMessage, c.callbackMessage);
        EXPECT_TRUE(add.picture == c.picture);
        EXPECT_EQ(add.tip, c.recordTip);
        EXPECT_EQ(icon->stored(), c.stored);
        EXPECT_EQ(icon->menuID(), c.menuID);
        EXPECT_EQ(icon->module(), c.module);
    }

    // Counted after the loop's icons are gone, so their deletes are included and any further
    // request would come from the form 1 constructor, which must send none.
    const size_t before = shell.count();
    TestIcon form1(&owner);
    EXPECT_FALSE(form1.IsShown());
    EXPECT_EQ(form1.callbackMessage(), registered);
    EXPECT_EQ(shell.count(), before);
}

// Runs the same texts through an add and then a modify, since both have to cut the tooltip alike.
// The stored copy has its own, longer limit and is not shortened to what the record holds.
TEST_F(NotifyIconTest, TooltipGoesToTheRecordCutAt63AndIsStoredCutAt255)
{
    const QString longText = QString(300, QLatin1Char('x'));
    const QString russian =
        QString::fromUtf8("Сторожевой таймер Tolvane: время ожидания истекло, перезапуск через "
                          "десять секунд");
    // A surrogate pair over the 63rd character stays whole, so the record gets 62 characters.
    const QString emoji =
        QString(62, QLatin1Char('a')) + QString::fromUtf8("\U0001F600") + QStringLiteral("tail");
    const QString empty;
    struct Case
    {
        const char* name;
        const QString* tip;
        QString record;
        std::optional<QString> stored;
    };
    // Lengths count UTF-16 units, not bytes, so 63 Cyrillic letters fit. In the last case the pair
    // takes units 63 and 64 of 68: a cut at 63 would keep half of it, so the record ends at 62,
    // while the stored copy is under 255 and stays complete.
    const std::vector<Case> cases = {
        {"null", nullptr, "", std::nullopt},
        {"empty", &empty, "", QString("")},
        {"300 characters", &longText, longText.left(63), longText.left(255)},
        {"Russian", &russian, russian.left(63), russian},
        {"surrogate pair at the cut", &emoji, emoji.left(62), emoji},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only a null pointer drops the flag. An empty text still sets it, which is how a tooltip
        // is cleared rather than left as it was.
        const unsigned tipFlag = c.tip ? NIF_TIP : 0;
        TestIcon icon(&owner, 1, &trayModule, QStringLiteral("143"), c.tip, 0, WM_TRAYNOTIFY);
        Call add = shell.last();
        EXPECT_EQ(add.flags, NIF_MESSAGE | NIF_ICON | tipFlag);
        EXPECT_EQ(add.tip, c.record);
        EXPECT_EQ(icon.stored(), c.stored);

        // A null picture leaves NIF_ICON out. With a null tip as well the flags are 0, and the
        // request is still sent and accepted.
        ASSERT_TRUE(icon.Modify(QImage(), c.tip));
        const Call modify = shell.last();
        EXPECT_EQ(modify.message, NIM_MODIFY);
        EXPECT_EQ(modify.flags, tipFlag);
        EXPECT_EQ(modify.tip, c.record);
        // The callback message belongs to the add; a modify does not repeat it.
        EXPECT_EQ(modify.callbackMessage, 0u);
    }
}

TEST_F(NotifyIconTest, ChangeWithoutTooltipRepeatsTheStoredOneAndSetTipChangesOnlyTheTooltip)
{
    const QString first = QStringLiteral("first");
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &first);

    // The null tip means "keep the current one": the icon sends its stored text again together
    // with the new picture.
    ASSERT_TRUE(icon.ChangeIcon(&trayModule, 144, nullptr));
    Call change = shell.last();
    EXPECT_EQ(change.flags, NIF_ICON | NIF_TIP);
    EXPECT_EQ(change.tip, first);
    EXPECT_TRUE(change.picture == picture("144"));

    const QString second = QStringLiteral("second");
    ASSERT_TRUE(icon.SetTip(&second));
    change = shell.last();
    EXPECT_EQ(change.message, NIM_MODIFY);
    EXPECT_EQ(change.flags, NIF_TIP);
    EXPECT_EQ(change.tip, second);
    EXPECT_EQ(icon.stored(), second);

    // Text 150 exists and 151 does not. The missing one must fail before the shell is asked, which
    // the unchanged count shows.
    ASSERT_TRUE(icon.SetTip(&trayModule, 150));
    EXPECT_EQ(shell.last().tip, QStringLiteral("Подсказка из ресурса"));
    const size_t before = shell.count();
    EXPECT_FALSE(icon.SetTip(&trayModule, 151));
    EXPECT_EQ(shell.count(), before);

    // An icon with no tooltip stored adds and changes without one.
    TestIcon bare(&owner, 2, &trayModule, QStringLiteral("143"), nullptr, 0, WM_TRAYNOTIFY);
    ASSERT_TRUE(bare.ChangeIcon(&trayModule, QStringLiteral("lamp"), nullptr));
    EXPECT_EQ(shell.last().flags, NIF_ICON);
}

TEST_F(NotifyIconTest, LostIconIsRefusedOnceAndAddedAgainByTheNextChange)
{
    const QString tip = QStringLiteral("Tolvane   timeout - 1000ms");
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    ASSERT_TRUE(icon.IsShown());

    // The shell forgets its icons without telling the object, which still takes itself for shown
    // until a modify is refused.
    shell.loseIcons();
    // The refusal is reported to the caller and only clears the shown state. There is no second
    // try within the same call, so the last request is still the modify.
    EXPECT_FALSE(icon.ChangeIcon(&trayModule, 144, &tip));
    EXPECT_FALSE(icon.IsShown());
    EXPECT_EQ(shell.last().message, NIM_MODIFY);

    const QString later = QStringLiteral("Tolvane   timeout - 2000ms");
    // Now that the icon knows it is not shown, the same call sends an add. It has to carry
    // everything again, the callback message included, because the shell kept nothing of the old
    // icon.
    EXPECT_TRUE(icon.ChangeIcon(&trayModule, 143, &later));
    EXPECT_TRUE(icon.IsShown());
    const Call add = shell.last();
    EXPECT_EQ(add.message, NIM_ADD);
    EXPECT_TRUE(add.accepted);
    EXPECT_EQ(add.flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_EQ(add.callbackMessage, WM_TRAYNOTIFY);
    EXPECT_TRUE(add.picture == picture("143"));
    EXPECT_EQ(add.tip, later);
}

TEST_F(NotifyIconTest, IconThatDoesNotLoadFailsWithoutShellCallAndLeavesShownAlone)
{
    const QString tip = QStringLiteral("tip");
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "not shown");
        TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
        if (!shown) {
            shell.loseIcons();
            // A refused tooltip change is what brings the icon into the "not shown" state; losing
            // it in the shell alone would not.
            ASSERT_FALSE(icon.SetTip(&tip));
        }
        const size_t before = shell.count();
        for (const QString& missing : {QStringLiteral("999"), QStringLiteral("nosuch")})
            EXPECT_FALSE(icon.ChangeIcon(&trayModule, missing, &tip));
        EXPECT_EQ(shell.count(), before);
        EXPECT_EQ(icon.IsShown(), shown);
        // The failed load also drops the picture held before, so there is nothing left to restore
        // from, although the shown state has not changed.
        EXPECT_FALSE(icon.holdsPicture());
        EXPECT_FALSE(icon.Restore()); // no picture to restore with

        EXPECT_TRUE(icon.ChangeIcon(&trayModule, 144, &tip));
        // The shown state survived the failed loads, so it still decides between changing the icon
        // and adding it.
        EXPECT_EQ(shell.last().message, shown ? NIM_MODIFY : NIM_ADD);
        EXPECT_TRUE(shell.last().picture == picture("144"));
        EXPECT_TRUE(icon.IsShown());
    }
}

// The delete goes out whatever the icon's state is; only the shell's answer differs, true where it
// had an icon under that id and false otherwise.
TEST_F(NotifyIconTest, DestructorAlwaysSendsDelete)
{
    const QString tip;
    struct Case
    {
        const char* name;
        std::function<CNotifyIcon*()> make;
        unsigned id;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"shown", [&] { return new CNotifyIcon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip); }, 143, true},
        {"never shown", [&] { return new CNotifyIcon(&owner); }, 0, false},
        {"icon did not load", [&] { return new CNotifyIcon(&owner, 999, WM_TRAYNOTIFY, &trayModule, &tip); },
         999, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction and destruction happen in one statement, so whatever the constructor sent
        // comes earlier and the last request is the destructor's.
        delete c.make();
        const Call last = shell.last();
        EXPECT_EQ(last.message, NIM_DELETE);
        EXPECT_EQ(last.window, WindowHandle(&owner));
        EXPECT_EQ(last.id, c.id);
        EXPECT_EQ(last.flags, 0u);
        EXPECT_EQ(last.accepted, c.removed);
    }
}

TEST_F(NotifyIconTest, DestroyedOwnerGetsNoAddButModifyIsStillSent)
{
    const QString tip = QStringLiteral("tip");
    auto* gone = new QWidget;
    // The handle is taken while the widget lives and is used after its deletion, so it names a
    // window that no longer exists.
    const WindowHandle handle(gone);
    delete gone;
    TestIcon orphan(handle, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    EXPECT_FALSE(orphan.IsShown());
    EXPECT_EQ(shell.count(), 0u);
    // The direct ways to add check the owner too, so none of them reaches the shell.
    EXPECT_FALSE(orphan.LoadAndAdd(&trayModule, 143, &tip));
    EXPECT_FALSE(orphan.Add(QImage(), &tip));
    EXPECT_EQ(shell.count(), 0u);

    // The owner goes while the icon is shown: a modify does not look at the window, an add does.
    auto* window = new QWidget;
    TestIcon icon(window, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    ASSERT_TRUE(icon.IsShown());
    delete window;
    // The shell still has the icon and accepts the change, although the owner is already deleted.
    EXPECT_TRUE(icon.ChangeIcon(&trayModule, 144, &tip));
    EXPECT_EQ(shell.last().message, NIM_MODIFY);
    shell.loseIcons();
    EXPECT_FALSE(icon.ChangeIcon(&trayModule, 143, &tip));
    const size_t before = shell.count();
    // The refused modify above cleared the shown state, so this call would be an add. The owner is
    // gone, so it fails without a request.
    EXPECT_FALSE(icon.ChangeIcon(&trayModule, 143, &tip));
    EXPECT_EQ(shell.count(), before);
    EXPECT_FALSE(icon.IsShown());
}

// Records right-click calls in static storage, because the callback is a static function with no
// object to write to. The list outlives a test, so clear it before each use.
struct RightClicks
{
    static inline std::vector<std::pair<WindowHandle, unsigned>> seen;
    static int record(const WindowHandle& window, unsigned id)
    {
        seen.emplace_back(window, id);
        return 0;
    }
};

TEST_F(NotifyIconTest, HookCallsRightClickOnlyForTheIconsRightButtonRelease)
{
    const QString tip;
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    icon.setOnRightClick(&RightClicks::record);
    QWidget other;
    struct Case
    {
        const char* name;
        QWidget* window;
        unsigned message;
        quintptr wParam;
        qintptr lParam;
        bool called;
    };
    // wParam carries the icon's id and lParam the mouse message. Each row after the first differs
    // from it in a single value, so a wrong call points at the check that let it through.
    const std::vector<Case> cases = {
        {"right button up", &owner, WM_TRAYNOTIFY, 143, WM_RBUTTONUP, true},
        {"other window", &other, WM_TRAYNOTIFY, 143, WM_RBUTTONUP, false},
        {"other message", &owner, WM_TRAYNOTIFY + 1, 143, WM_RBUTTONUP, false},
        {"other icon", &owner, WM_TRAYNOTIFY, 144, WM_RBUTTONUP, false},
        {"left button up", &owner, WM_TRAYNOTIFY, 143, WM_LBUTTONUP, false},
    };
    // Handling these messages must not send anything to the shell, whether the callback runs or
    // not.
    const size_t calls = shell.count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RightClicks::seen.clear();
        icon.OnMessage(c.window, c.message, c.wParam, c.lParam);
        EXPECT_EQ(RightClicks::seen.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(RightClicks::seen.front().first, WindowHandle(&owner));
            EXPECT_EQ(RightClicks::seen.front().second, 143u);
        }
    }
    EXPECT_EQ(shell.count(), calls);
}

TEST_F(NotifyIconTest, TaskbarCreatedRestoresAShownIconOnly)
{
    // Registering the same name again gives the same number, so this is the value the icon
    // compares with.
    const unsigned taskbarCreated = registerWindowMessage("TaskbarCreated");
    const QString tip = QStringLiteral("before the restart");
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    // Changes the picture after construction, so that the restore has to use the latest picture
    // and the stored tooltip, not the constructor's picture 143.
    ASSERT_TRUE(icon.ChangeIcon(&trayModule, 144, nullptr));

    shell.loseIcons(); // the shell restarted
    // The icon still counts as shown here, as no modify has been refused yet. That is what makes
    // it add itself again, with a full add rather than a modify.
    icon.OnMessage(&owner, taskbarCreated, 0, 0);
    const Call add = shell.last();
    EXPECT_EQ(add.message, NIM_ADD);
    EXPECT_TRUE(add.accepted);
    EXPECT_EQ(add.flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    EXPECT_TRUE(add.picture == picture("144"));
    EXPECT_EQ(add.tip, tip);
    EXPECT_TRUE(icon.IsShown());

    // Not shown, though it holds a picture: nothing is sent.
    shell.loseIcons();
    // The refused change clears the shown state but keeps the picture, so the shown state alone
    // must hold back the restore.
    ASSERT_FALSE(icon.SetTip(&tip));
    const size_t before = shell.count();
    icon.OnMessage(&owner, taskbarCreated, 0, 0);
    EXPECT_EQ(shell.count(), before);
    EXPECT_FALSE(icon.IsShown());
}

// A menu preparation that checks the defaults it is handed and then replaces the alignment and the
// popup index. Both fields are static and shared by the tests, so a test that changes the answer
// has to put it back to 1.
struct PrepareMenu
{
    static inline int answer = 1;
    static inline int calls = 0;
    static int prepare(const WindowHandle&, unsigned id, std::unique_ptr<QMenu>* menu, unsigned* flags,
                       int* subMenu)
    {
        ++calls;
        EXPECT_EQ(id, 143u);
        EXPECT_TRUE(*menu);
        EXPECT_EQ(*flags, TPM_CENTERALIGN | TPM_BOTTOMALIGN);
        EXPECT_EQ(*subMenu, 0);
        *flags = TPM_RIGHTALIGN;
        *subMenu = 1;
        // Zero cancels the menu; the value 1 lets it open with the changed settings.
        return answer;
    }
};

TEST_F(NotifyIconTest, BuiltInMenuTracksAtTheCursorAndPostsTheChosenCommand)
{
    const QString tip;
    const QPoint cursor(400, 300);
    QCursor::setPos(cursor);
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);

    {
        // The chooser has to exist before the message is handled, since the menu has already been
        // shown and closed when OnMessage returns.
        testsupport::MenuChooser answer(QStringLiteral("Второй"));
        icon.OnMessage(&owner, WM_TRAYNOTIFY, 143, WM_RBUTTONUP);
        ASSERT_TRUE(answer.seen());
        EXPECT_EQ(answer.items(), QStringList({"Первый", "", "Второй"}));
        // Centred on the cursor, ending at it.
        EXPECT_NEAR(answer.geometry().center().x(), cursor.x(), 1);
        // QRect::bottom() is the last row inside the rectangle, so a menu that ends at the
        // cursor's 300 has its bottom at 299; hence the added 1.
        EXPECT_NEAR(answer.geometry().bottom() + 1, cursor.y(), 1);
    }
    // The command is posted, not sent, so the owner sees it only once its queue is delivered.
    QCoreApplication::sendPostedEvents(&owner);
    EXPECT_EQ(owner.messages, (std::vector<Owner::Message>{{WM_COMMAND, 40002, 0}, {WM_NULL, 0, 0}}));

    owner.messages.clear();
    {
        testsupport::MenuChooser answer; // closed without a choice
        icon.OnMessage(&owner, WM_TRAYNOTIFY, 143, WM_RBUTTONUP);
        ASSERT_TRUE(answer.seen());
    }
    QCoreApplication::sendPostedEvents(&owner);
    // WM_NULL follows the menu with or without a choice; only WM_COMMAND depends on one.
    EXPECT_EQ(owner.messages, (std::vector<Owner::Message>{{WM_NULL, 0, 0}}));

    // The preparation picks the second popup and right alignment.
    owner.messages.clear();
    icon.setPrepareMenu(&PrepareMenu::prepare);
    {
        testsupport::MenuChooser answer(QStringLiteral("Третий"));
        icon.OnMessage(&owner, WM_TRAYNOTIFY, 143, WM_RBUTTONUP);
        ASSERT_TRUE(answer.seen());
        EXPECT_EQ(answer.items(), QStringList({"Третий"}));
        // TPM_RIGHTALIGN replaced both default flags, so the bottom alignment is gone too: the
        // right edge meets the cursor at 400 and the menu hangs down from 300.
        EXPECT_NEAR(answer.geometry().right() + 1, cursor.x(), 1);
        EXPECT_NEAR(answer.geometry().top(), cursor.y(), 1);
    }
    QCoreApplication::sendPostedEvents(&owner);
    EXPECT_EQ(owner.messages, (std::vector<Owner::Message>{{WM_COMMAND, 40003, 0}, {WM_NULL, 0, 0}}));
}

// Three reasons for no menu: the preparation answers 0, the icon has menu number 0, and menu 777
// does not exist in the module.
TEST_F(NotifyIconTest, NoMenuIsShownWhenCancelledOrAbsent)
{
    const QString tip;
    TestIcon cancelled(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    cancelled.setPrepareMenu(&PrepareMenu::prepare);
    PrepareMenu::answer = 0;
    PrepareMenu::calls = 0;
    TestIcon noMenu(&owner, 5, &trayModule, QStringLiteral("143"), &tip, 0, WM_TRAYNOTIFY);
    TestIcon missingMenu(&owner, 6, &trayModule, QStringLiteral("143"), &tip, 777, WM_TRAYNOTIFY);
    {
        testsupport::MenuChooser answer;
        cancelled.OnMessage(&owner, WM_TRAYNOTIFY, 143, WM_RBUTTONUP);
        noMenu.OnMessage(&owner, WM_TRAYNOTIFY, 5, WM_RBUTTONUP);
        missingMenu.OnMessage(&owner, WM_TRAYNOTIFY, 6, WM_RBUTTONUP);
        // Delivered while the chooser still watches, so that anything posted by the three icons
        // would show up in the checks.
        QCoreApplication::sendPostedEvents(&owner);
        EXPECT_FALSE(answer.seen());
    }
    PrepareMenu::answer = 1;
    // Exactly one call shows that the first icon did reach its preparation and was stopped by the
    // answer, not by something earlier.
    EXPECT_EQ(PrepareMenu::calls, 1);
    // Without a menu not even the closing WM_NULL is posted.
    EXPECT_TRUE(owner.messages.empty());
}

// Two threads change one icon while the shell keeps losing it. The recorded order of requests then
// shows whether the check of the shown state, the request and the update of that state stay
// together as one step.
TEST_F(NotifyIconTest, ConcurrentChangesKeepTheLostIconRule)
{
    const QString tip = QStringLiteral("Tolvane   timeout - 1000ms");
    TestIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    ASSERT_TRUE(icon.IsShown());
    // Skips the constructor's add, so that only requests from the two loops are counted.
    const size_t start = shell.count();
    constexpr int workerChanges = 400;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int cycle = 0; cycle < workerChanges; ++cycle)
            icon.ChangeIcon(&trayModule, cycle % 2 ? 144 : 143, &tip);
        done = true;
    });
    int guiChanges = 0;
    // Runs at least 200 passes and goes on until the worker has finished, so icons keep being lost
    // during all of the worker's changes.
    for (; guiChanges < 200 || !done; ++guiChanges) {
        if (guiChanges % 10 == 0)
            shell.loseIcons();
        // The result is of no interest; the call reads the shown state while the other thread may
        // be changing it.
        icon.IsShown();
        icon.ChangeIcon(&trayModule, 144, &tip);
    }
    worker.join();

    const std::vector<Call> calls = shell.calls();
    // Each ChangeIcon sends exactly one request, refused or not: 400 from the worker plus one for
    // each pass of the loop above.
    ASSERT_EQ(calls.size() - start, static_cast<size_t>(workerChanges + guiChanges));
    // In the object's order: a refused modify, and only that, makes the next request an add.
    int adds = 0;
    for (size_t i = start; i + 1 < calls.size(); ++i) {
        const bool refusedModify = calls[i].message == NIM_MODIFY && !calls[i].accepted;
        // Comparing the two conditions checks both directions: a refused modify must be followed
        // by an add, and an add must not follow anything else. Had two threads both acted on one
        // refusal, two adds would stand in a row and fail here.
        EXPECT_EQ(calls[i + 1].message == NIM_ADD, refusedModify) << "request " << i + 1;
        adds += calls[i + 1].message == NIM_ADD;
    }
    // Without a single add the loop above would have passed without ever testing the rule.
    EXPECT_GT(adds, 0);
}

// Offscreen has no tray: the real area refuses the icon and its owner goes on without one.
TEST(NotifyIconWithoutTrayTest, AddsAndChangesAreRefusedAndTheProgramGoesOn)
{
    if (QSystemTrayIcon::isSystemTrayAvailable())
        GTEST_SKIP() << "a tray is available here";
    // This test does not use the fixture, so no recorder is installed and the requests go to the
    // real notification area.
    QWidget owner;
    const QString tip = QStringLiteral("tip");
    CNotifyIcon icon(&owner, 143, WM_TRAYNOTIFY, &trayModule, &tip);
    EXPECT_FALSE(icon.IsShown());
    QCoreApplication::processEvents(); // the area looks for a tray again
    EXPECT_FALSE(icon.ChangeIcon(&trayModule, 144, &tip));
    EXPECT_FALSE(icon.IsShown());
}

} // namespace
