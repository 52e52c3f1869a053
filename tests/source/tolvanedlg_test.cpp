// SPDX-License-Identifier: MIT

#include "board/eeprom.h"
#include "board/simulatedboard.h"
#include "driver/publishedinterface.h"
#include "platform/gui/dialogtemplate.h"
#include "platform/gui/notificationarea.h"
#include "platform/gui/windowmessage.h"
#include "platform/os/deviceregistry.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "source/resourceids.h"
#include "source/tolvanedlg.h"
#include "tests/support/boxanswerer.h"
#include "tests/support/recordingshell.h"
#include "tests/support/tempruntimedir.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWheelEvent>

#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const QString AbortLines = QStringLiteral("\n\nApplication is aborting.\nReset hardware and try again.");
// This and Ended are the texts shown with no translator installed. The installed Russian
// translation changes them too, to "завершён" with a full stop, so the language test spells out
// its own.
const QString NotEnded = QStringLiteral("Поток не завершен");
const QString Ended = QStringLiteral("Поток завершен");

// The first four bytes in the order they are sent, with no conversion through
// protocol::commandWord(), so a change of byte order there would show up in these tests.
std::array<std::uint8_t, 4> word(const protocol::Report& bytes)
{
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

const std::array<std::uint8_t, 4> RunWord = {0xCC, 0xAA, 0x00, 0x80};
const std::array<std::uint8_t, 4> StopWord = {0xFF, 0xBB, 0x00, 0x80};
const std::array<std::uint8_t, 4> ZeroWord = {0, 0, 0, 0};

// The window against an in-process board in a private runtime directory, with a recording shell in
// place of the notification area and every message box answered and kept.
class Window : public ::testing::Test
{
protected:
    // The shell is lent as a raw pointer to a fixture member. TearDown runs before the members are
    // destroyed, so the pointer is taken back while the shell still exists.
    void SetUp() override { platform::setShell(&shell); }
    void TearDown() override { platform::setShell(nullptr); }

    // The board as it powers up with these settings stored.
    void startBoard(const board::Settings& settings = {}, board::Serial serial = {1, 0, 3, 17})
    {
        // May be called again for each case of a loop. The settings are written first, because the
        // board is made from that file; the assignment to m_board then destroys the former board
        // before start() brings up the new one. A dialog using the former board must be gone by
        // then.
        board::BoardOptions options;
        options.eepromPath = runtime.path() + "/board.eeprom";
        options.serial = serial;
        std::string error;
        ASSERT_TRUE(board::saveSettings(options.eepromPath, settings, &error)) << error;
        m_board = std::make_unique<board::SimulatedBoard>(options);
        ASSERT_TRUE(m_board->start(&error)) << error;
    }
    board::SimulatedBoard& board() { return *m_board; }

    // Runs the window's modal run; scenario runs inside it and must end it (the exit command). A
    // scenario left hanging ends the run after a minute, failing the test.
    int runWindow(CTolvaneDlg& dialog, const std::function<void()>& scenario)
    {
        // A timer of zero length fires once DoModal() is handling events, so the scenario runs
        // inside the modal loop, after the dialog has set itself up, and can read its controls
        // directly.
        QTimer start;
        start.setSingleShot(true);
        QObject::connect(&start, &QTimer::timeout, scenario);
        start.start(0);
        // An ASSERT that fails inside a scenario returns from that lambda and skips its exit
        // command; this limit is then what ends the run. Both timers are locals, so neither can
        // fire once the run is over.
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, [&] {
            ADD_FAILURE() << "the window did not end";
            dialog.EndDialog(-1);
        });
        limit.start(60000);
        return dialog.DoModal();
    }

    // Started by the board at launch, with the worker then blocked in a read (and, with writeHangs, a board
    // that takes no write either): how long EndSession() took, with before() just before it and after() just
    // after, inside the window. No box may show.
    Clock::duration endSessionPastABlockedRead(CTolvaneDlg& dialog, bool writeHangs,
                                               const std::function<void()>& before,
                                               const std::function<void()>& after)
    {
        board::Settings settings;
        settings.startOnLaunch = protocol::OptionSet;
        startBoard(settings);
        Clock::duration took{};
        runWindow(dialog, [&] {
            EXPECT_EQ(word(nextCommands(1).back().bytes), RunWord);
            board().setReadHangs(true);
            board().setWriteHangs(writeHangs);
            EXPECT_TRUE(board().waitUntil([](const auto& status) { return status.unanswered > 0; }, 5s));
            if (before)
                before();
            const auto start = Clock::now();
            dialog.EndSession();
            took = Clock::now() - start;
            if (after)
                after();
        });
        EXPECT_TRUE(boxes.texts().empty());
        return took;
    }

    // Waits, handling events, until condition holds; false after the limit.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
    {
        // The condition runs on the window's own thread and so may read widgets. It is tested
        // before the deadline, so one that already holds succeeds even with a limit of zero.
        // processEvents() returns when nothing is pending, which keeps the test frequent.
        const auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Waits until the board has received count more command reports than now; their copies.
    std::vector<board::SimulatedBoard::Command> nextCommands(std::size_t count)
    {
        // The target is counted from the moment of the call, so reports already received do not
        // satisfy it. The copies returned are the latest ones, which may include a report that
        // arrived after the target was reached.
        const std::size_t target = board().commandCount() + count;
        EXPECT_TRUE(waitFor([&] { return board().commandCount() >= target; }));
        return board().commands(count);
    }
    // The same after a change of the window: the first report to come may have been built before it.
    std::vector<board::SimulatedBoard::Command> commandsAfterChange(std::size_t count)
    {
        nextCommands(1);
        return nextCommands(count);
    }

    // Emitting the signal by hand runs the window's handler before this call returns. The test of
    // a blocked exit depends on that, as it times the exit around this call. An id missing from
    // the menu fails the test instead of passing unnoticed.
    void systemCommand(CTolvaneDlg& dialog, unsigned id)
    {
        for (QAction* action : dialog.systemMenu()->actions())
            if (platform::commandId(action) == id) {
                emit dialog.systemMenu()->triggered(action); // at once, as a chosen item is
                return;
            }
        ADD_FAILURE() << "no system menu item " << id;
    }
    // An unknown id gives a null string, which fails a comparison with any real label.
    QString systemMenuText(CTolvaneDlg& dialog, unsigned id)
    {
        for (QAction* action : dialog.systemMenu()->actions())
            if (platform::commandId(action) == id)
                return action->text();
        return {};
    }

    // The tray menu, as a right-button release on the icon opens it; chooses itemText.
    QStringList trayMenu(CTolvaneDlg& dialog, const QString& itemText)
    {
        // The chooser has to exist before the message is posted, since it must be there when the
        // menu opens. The items returned are those the menu opened with, so they show the state
        // before the choice took effect.
        testsupport::MenuChooser chooser(itemText);
        // The event queue takes ownership of a posted event, so the event has to be made with new
        // and must not be deleted here.
        QCoreApplication::postEvent(
            &dialog, new platform::WindowMessage(WM_TRAYNOTIFY, IDI_IDLE, platform::WM_RBUTTONUP));
        EXPECT_TRUE(waitFor([&] { return !chooser.items().isEmpty(); }));
        EXPECT_TRUE(chooser.chosen()) << itemText.toStdString();
        return chooser.items();
    }

    // Gives nullptr when the control is of another class than T, so the type named by the caller
    // must match the dialog's layout.
    template <typename T> static T* item(CTolvaneDlg& dialog, int id)
    {
        return qobject_cast<T*>(platform::dialogItem(&dialog, id));
    }

    testsupport::TempRuntimeDir runtime;
    testsupport::RecordingShell shell;
    testsupport::BoxAnswerer boxes;

private:
    // Declared last and so destroyed first, while the runtime directory that holds its EEPROM file
    // still exists.
    std::unique_ptr<board::SimulatedBoard> m_board;
};

// Values from the first status report are compared without waiting, because the dialog must have
// them before the scenario runs. What the worker brings later, the input lamps and the icon's
// tooltip, is polled for.
TEST_F(Window, FillsItselfFromTheStatusReportAndFollowsTheInputs)
{
    board::Settings settings;
    settings.timeoutMs = 1000;
    settings.powerUpTimeoutMs = 60000;
    startBoard(settings);
    // Input n is bit n - 1: 0x0100 is bit 8 and so IN9, and 0x0180 further down adds bit 7 and so
    // IN8.
    board().setInputs(0x0100); // IN9 alone
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        EXPECT_EQ(item<QLineEdit>(dialog, IDC_TIMEOUT)->text(), "1000");
        EXPECT_EQ(item<QLineEdit>(dialog, IDC_POWERUP)->text(), "60000");
        EXPECT_EQ(item<QLabel>(dialog, IDC_TIMEOUT_LABEL)->text(), "Timeout - 1000ms");
        EXPECT_EQ(item<QLabel>(dialog, IDC_POWERUP_LABEL)->text(), "TimeoutPowerUp - 60000ms");
        EXPECT_EQ(item<QSlider>(dialog, IDC_SLIDER_TIMEOUT)->value(), 1000);
        // A screen reader names each edit and slider by what it sets, not by the value beside it.
        for (int id : {IDC_TIMEOUT, IDC_SLIDER_TIMEOUT})
            EXPECT_EQ(platform::dialogItem(&dialog, id)->accessibleName(), "Watchdog timeout, ms") << id;
        for (int id : {IDC_POWERUP, IDC_SLIDER_POWERUP})
            EXPECT_EQ(platform::dialogItem(&dialog, id)->accessibleName(), "Power-up timeout, ms") << id;
        EXPECT_EQ(dialog.trayTip(), "Tolvane   timeout - 1000ms");
        for (int id : {IDC_START_ON_LAUNCH, IDC_MINIMIZE_ON_LAUNCH, IDC_START_ON_POWERUP})
            EXPECT_FALSE(item<QCheckBox>(dialog, id)->isChecked()) << id;
        // Collects the names of the lit lamps from their accessible descriptions. It counts up
        // from IDC_IN1, so the sixteen input ids must stay consecutive.
        auto lit = [&] {
            QStringList on;
            for (int i = 0; i < 16; ++i)
                if (platform::dialogItem(&dialog, IDC_IN1 + i)->accessibleDescription() == "on")
                    on << QStringLiteral("IN%1").arg(i + 1);
            return on;
        };
        // Comparing the whole list also catches a lamp lit by mistake, which a look at IN9 by
        // itself would miss.
        EXPECT_TRUE(waitFor([&] { return lit() == QStringList{"IN9"}; })) << lit().join(' ').toStdString();
        board().setInputs(0x0180); // IN8 and IN9
        EXPECT_TRUE(waitFor([&] {
            return lit() == QStringList({"IN8", "IN9"});
        })) << lit().join(' ').toStdString();
        // The worker's first change gives the icon its tooltip.
        EXPECT_TRUE(waitFor([&] { return shell.count() > 1; }));
        EXPECT_EQ(shell.last().tip, "Tolvane   timeout - 1000ms");
        systemCommand(dialog, IDM_EXIT);
    });
    EXPECT_EQ(boxes.texts(), std::vector<QString>{Ended});
    // The title is the program's name, which here is that of the test executable.
    EXPECT_EQ(boxes.boxes().front().title, "tolvanedlg_test");
    EXPECT_EQ(boxes.boxes().front().icon, QMessageBox::Warning);
}

// Covers all three stored options at once, then the way back: an exit refused while started, a
// stop and a return of the window through the tray menu, and an exit that succeeds.
TEST_F(Window, BoardOptionsStartTheWatchdogAndHideTheWindowToTheTray)
{
    board::Settings settings;
    settings.startOnLaunch = settings.minimizeOnLaunch = settings.startOnPowerUp = protocol::OptionSet;
    startBoard(settings);
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        for (int id : {IDC_START_ON_LAUNCH, IDC_MINIMIZE_ON_LAUNCH, IDC_START_ON_POWERUP})
            EXPECT_TRUE(item<QCheckBox>(dialog, id)->isChecked()) << id;
        // The menu item names the action it would take, so "Стоп" means the watchdog is started.
        EXPECT_EQ(systemMenuText(dialog, IDM_STARTSTOP), "Стоп");
        EXPECT_EQ(word(nextCommands(1).back().bytes), RunWord);
        // 750 ms after start-up the window goes to the tray: the icon is shown.
        EXPECT_TRUE(waitFor([&] { return !dialog.isVisible(); }, 3s));
        // Exit is refused while started; nothing else happens.
        systemCommand(dialog, IDM_EXIT);
        EXPECT_TRUE(waitFor([&] { return boxes.boxes().size() == 1; }));
        // A fresh report that still carries RUN shows that the refused exit did not stop the
        // worker or the watchdog.
        EXPECT_EQ(word(nextCommands(1).back().bytes), RunWord);
        // StopWord from the tray menu, bring the window back, exit.
        EXPECT_EQ(trayMenu(dialog, "Стоп").first(), "Стоп");
        // The first entry has changed to "Старт", so the stop chosen just before has taken effect
        // and the exit below will be accepted.
        EXPECT_EQ(trayMenu(dialog, "Настройка").first(), "Старт");
        EXPECT_TRUE(waitFor([&] { return dialog.isVisible() && !dialog.isMinimized(); }));
        systemCommand(dialog, IDM_EXIT);
    });
    EXPECT_EQ(boxes.texts(),
              (std::vector<QString>{
                  QStringLiteral("Пожалуйста остановите WatchDog.\n\nPlease stop WatchDog."), Ended}));
}

// A listener whose backlog is full: the program's connect to it fails at once.
void fillBacklog(const std::string& path, std::vector<int>& sockets)
{
    // A non-blocking connect to a Unix socket fails with EAGAIN once the queue of unaccepted
    // connections is full, and that failure ends the loop. The sockets collected so far hold their
    // places in the queue, so the caller must keep them open until the dialog has run.
    for (;;) {
        int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path to the size of sun_path and still ends it with a zero byte.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(s);
            return;
        }
        sockets.push_back(s);
    }
}

// Each case breaks a later step of the start-up than the one before: finding the board, opening
// the read pipe, opening the write pipe, reading the first report. The box text shows which step
// failed.
TEST_F(Window, FatalStartUpErrorsShowTheirBoxThenEndThroughTheExitPath)
{
    // The order of the rows matters. startBoard() keeps its board in the fixture until the test
    // ends, so the case without a board has to come first and the one that starts a board last.
    const struct
    {
        const char* name;
        std::function<void(std::vector<int>&, std::unique_ptr<driver::PublishedInterface>&)> arrange;
        QString text;
    } cases[] = {
        {"no board", [](auto&, auto&) {}, QStringLiteral("Error establishing USB connection.") + AbortLines},
        {"read pipe refused",
         [](std::vector<int>& sockets, auto& device) {
             device = driver::PublishedInterface::publish(protocol::BoardInterfaceClass, "busy", nullptr);
             // Just PIPE00 is filled here. The next row fills PIPE01 and leaves PIPE00 free, so
             // the dialog gets past the read pipe and fails on the write pipe.
             fillBacklog(device->devicePath() + "/PIPE00", sockets);
         },
         QStringLiteral("Error opening Read device: PIPE00") + AbortLines},
        {"write pipe refused",
         [](std::vector<int>& sockets, auto& device) {
             device = driver::PublishedInterface::publish(protocol::BoardInterfaceClass, "busy", nullptr);
             fillBacklog(device->devicePath() + "/PIPE01", sockets);
         },
         QStringLiteral("Error opening Write device: PIPE01") + AbortLines},
        {"short first read",
         [this](auto&, auto&) {
             startBoard();
             board().setShortRead(0);
         },
         QStringLiteral("Error reading from USB.\nRead 0 of 64 bytes.") + AbortLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's record of boxes spans all the cases, so without this the texts of earlier
        // cases would be compared too.
        boxes.clear();
        // The sockets and the published interface belong to the loop body and not to arrange, so
        // they outlive the dialog in the inner block and are released before the next case.
        std::vector<int> sockets;
        std::unique_ptr<driver::PublishedInterface> device;
        c.arrange(sockets, device);
        {
            CTolvaneDlg dialog;
            // The scenario is empty because the dialog has to end itself. Should it fail to, the
            // limit in runWindow() ends the run with -1.
            EXPECT_EQ(runWindow(dialog, [] {}), platform::IDOK);
            EXPECT_FALSE(dialog.isVisible());
        }
        // The worker was never resumed: the first wait runs out and it is ended by force.
        EXPECT_EQ(boxes.texts(), (std::vector<QString>{c.text, NotEnded, Ended}));
        // The comparison goes through std::string because == on two char pointers would compare
        // addresses.
        if (c.name == std::string("short first read"))
            EXPECT_EQ(board().commandCount(), 0u);
        for (int s : sockets)
            close(s);
    }
}

// Covers one box without values and one with two, so a translation that loses a placeholder or
// swaps the two shows up as "10 из 64" gone wrong.
TEST_F(Window, BoxesAreInTheInstalledLanguageWithTheirValuesFilledIn)
{
    QTranslator russian;
    ASSERT_TRUE(russian.load(QStringLiteral(":/res/translations/tolvane_ru.qm")));
    QCoreApplication::installTranslator(&russian);
    // Declared after the translator and so run before its destructor, also when an ASSERT leaves
    // the test early. Later tests then see the untranslated texts again.
    const auto removed = qScopeGuard([&] { QCoreApplication::removeTranslator(&russian); });
    const QString aborting =
        QStringLiteral("\n\nПрограмма завершает работу.\nСбросьте оборудование и попробуйте снова.");
    const struct
    {
        const char* name;
        bool board;
        QString text;
    } cases[] = {
        {"no board", false, QStringLiteral("Ошибка установления соединения по USB.") + aborting},
        {"short first read", true,
         QStringLiteral("Ошибка чтения по USB.\nПрочитано байт: 10 из 64.") + aborting},
    };
    // As in the test above, the case without a board must come first, because the board started
    // for the second stays in the fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        if (c.board) {
            startBoard();
            board().setShortRead(10);
        }
        {
            CTolvaneDlg dialog;
            EXPECT_EQ(runWindow(dialog, [] {}), platform::IDOK);
        }
        EXPECT_EQ(boxes.texts(), (std::vector<QString>{c.text, QStringLiteral("Поток не завершён."),
                                                       QStringLiteral("Поток завершён.")}));
    }
}

TEST_F(Window, AFirstReadThatNeverAnswersFailsAtItsDeadline)
{
    startBoard();
    board().setReadHangs(true);
    // Should the read wait for good, the board going away ends it, long after the bound below.
    std::promise<void> ended;
    // The window's thread may itself be stuck in the read, so the way out has to come from another
    // thread. It sleeps on the future and unplugs the board if nothing has been set after 10
    // seconds.
    std::thread rescue([this, done = ended.get_future()] {
        if (done.wait_for(10s) == std::future_status::timeout)
            board().unplug();
    });
    const auto start = Clock::now();
    {
        // The inner block puts the dialog's destructor inside the measured time, so a hang while
        // closing down counts as well.
        CTolvaneDlg dialog;
        EXPECT_EQ(runWindow(dialog, [] {}), platform::IDOK);
        EXPECT_FALSE(dialog.isVisible());
    }
    const auto took = Clock::now() - start;
    // Must come before join(), or the join would wait for the rescue thread's 10 seconds to run
    // out.
    ended.set_value();
    rescue.join();
    EXPECT_EQ(boxes.texts(), (std::vector<QString>{
                                 QStringLiteral("Error reading from USB.\nRead 0 of 64 bytes.") + AbortLines,
                                 NotEnded, Ended}));
    // The read's 2 s, then the exit path's one wait of 500 ms.
    EXPECT_GE(took, 2s);
    // The bound lies below the rescue's 10 seconds, so a run that had to be rescued fails here
    // even though it ended.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(board().commandCount(), 0u);
}

// A value from the board is brought to the slider's step and limits before it is sent: a timeout
// of 12345 goes out as 12300, 65535 as 60000 and 0 as 1000. The edits show the sent value, while
// the labels and the tooltip keep the stored one.
TEST_F(Window, StoredTimeoutsAreSentAsTheSlidersHoldThemFromTheFirstReport)
{
    const struct
    {
        std::uint16_t timeout;
        std::uint32_t powerUp;
        std::int32_t sentTimeout;
        std::int32_t sentPowerUp;
    } cases[] = {
        {0, 0xFFFFFFFF, 1000, 60000},
        {65535, 123456, 60000, 120000},
        {12345, 0, 12300, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        board::Settings settings;
        settings.timeoutMs = c.timeout;
        settings.powerUpTimeoutMs = c.powerUp;
        startBoard(settings);
        CTolvaneDlg dialog;
        // Whenever the sliders first paint: here only after the first reports.
        const std::array<QSlider*, 2> sliders = {item<QSlider>(dialog, IDC_SLIDER_TIMEOUT),
                                                 item<QSlider>(dialog, IDC_SLIDER_POWERUP)};
        // With updates off the sliders cannot paint, so the first reports have to be right without
        // anything a paint passes to the window.
        for (QSlider* slider : sliders)
            slider->setUpdatesEnabled(false);
        runWindow(dialog, [&] {
            auto expectSent = [&](const std::vector<board::SimulatedBoard::Command>& commands) {
                for (const auto& command : commands) {
                    EXPECT_EQ(protocol::timeout(command.bytes.data()), c.sentTimeout);
                    EXPECT_EQ(protocol::timeoutPowerUp(command.bytes.data()), c.sentPowerUp);
                }
            };
            ASSERT_TRUE(waitFor([&] { return board().commandCount() >= 2; }));
            // Called without a count to get the reports from the first one on, since a wrong first
            // report is what this looks for.
            expectSent(board().commands());
            // Painting is allowed again, and the reports built after it must carry the same values
            // as those before.
            for (QSlider* slider : sliders)
                slider->setUpdatesEnabled(true);
            expectSent(commandsAfterChange(2));
            EXPECT_EQ(item<QLineEdit>(dialog, IDC_TIMEOUT)->text(), QString::number(c.sentTimeout));
            EXPECT_EQ(item<QLineEdit>(dialog, IDC_POWERUP)->text(), QString::number(c.sentPowerUp));
            // The labels and the tooltip show what the board holds.
            EXPECT_EQ(item<QLabel>(dialog, IDC_TIMEOUT_LABEL)->text(),
                      QStringLiteral("Timeout - %1ms").arg(c.timeout));
            // The label shows the stored value as a signed number: 0xFFFFFFFF appears as
            // "TimeoutPowerUp - -1ms".
            EXPECT_EQ(item<QLabel>(dialog, IDC_POWERUP_LABEL)->text(),
                      QStringLiteral("TimeoutPowerUp - %1ms").arg(static_cast<std::int32_t>(c.powerUp)));
            EXPECT_EQ(dialog.trayTip(), QStringLiteral("Tolvane   timeout - %1ms").arg(c.timeout));
            systemCommand(dialog, IDM_EXIT);
        });
    }
}

// Follows the command word through the states: zero before any start, STOP once start-on-power-up
// is unchecked, RUN while started, RUN kept after a stop with the option checked, and STOP again
// when it is unchecked.
TEST_F(Window, CommandStreamFollowsTheStateByteForByte)
{
    board::Settings settings;
    settings.startOnPowerUp = protocol::OptionSet;
    startBoard(settings);
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        // Start-on-power-up checked from the start and never started: the word was never written.
        auto commands = nextCommands(3);
        EXPECT_EQ(word(commands.back().bytes), ZeroWord);
        // Byte 14 is 0xFF while start-on-power-up is checked. The expected report further down is
        // built after it is unchecked and does not set that byte.
        EXPECT_EQ(commands.back().bytes[14], 0xFF);
        // The stored option had checked the box, so this click unchecks it, and the word changes
        // from zero to STOP.
        item<QCheckBox>(dialog, IDC_START_ON_POWERUP)->click();

        // Stopped, outputs OUT1 and OUT8 (bits 0 and 7 of byte 41) and OUT2 (id out of order: bit 1).
        for (int id : {IDC_OUT[0], IDC_OUT[1], IDC_OUT[7]})
            item<QCheckBox>(dialog, id)->click();
        commands = commandsAfterChange(3);
        for (const auto& command : commands) {
            SCOPED_TRACE("stopped");
            EXPECT_EQ(word(command.bytes), StopWord);
        }
        // Comparing a whole report built from zeros also checks the bytes that no field uses.
        protocol::Report expected{};
        protocol::storeCommandWord(expected.data(), protocol::WD_CMD_STOP);
        // This test stores no timeouts of its own, so 10000 and 120000 are the values of default
        // settings. Both already fit the sliders' steps and are sent unchanged.
        protocol::storeTimeout(expected.data(), 10000);
        protocol::storeTimeoutPowerUp(expected.data(), 120000);
        // 0x83 is 1000 0011 in binary: bits 0, 1 and 7 for OUT1, OUT2 and OUT8. A mistake in the
        // order of the output ids would set another bit.
        expected[41] = 0x83;
        expected[42] = 0x02;
        EXPECT_EQ(commands.back().bytes, expected);

        // Started: RUN on every cycle.
        systemCommand(dialog, IDM_STARTSTOP);
        EXPECT_EQ(systemMenuText(dialog, IDM_STARTSTOP), "Стоп");
        commands = commandsAfterChange(4);
        for (const auto& command : commands)
            EXPECT_EQ(word(command.bytes), RunWord);
        EXPECT_EQ(board().watchdog().armed, true);

        // Stopped with start-on-power-up checked: the last word stays.
        item<QCheckBox>(dialog, IDC_START_ON_POWERUP)->click();
        systemCommand(dialog, IDM_STARTSTOP);
        commands = commandsAfterChange(3);
        for (const auto& command : commands)
            EXPECT_EQ(word(command.bytes), RunWord);
        item<QCheckBox>(dialog, IDC_START_ON_POWERUP)->click();
        EXPECT_EQ(word(commandsAfterChange(1).back().bytes), StopWord);

        // Nothing outside the fields is ever sent.
        for (const auto& command : board().commands())
            for (std::size_t i = 0; i < protocol::ReportSize; ++i)
                if (!(i <= 3 || (i >= 6 && i <= 14) || i == 41 || i == 42))
                    EXPECT_EQ(command.bytes[i], 0) << "byte " << i;
        systemCommand(dialog, IDM_EXIT);
    });
    EXPECT_EQ(boxes.texts(), std::vector<QString>{Ended});
}

TEST_F(Window, TrayIconAndStatusLedBlinkOnlyWhileStarted)
{
    startBoard();
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        QWidget* led = platform::dialogItem(&dialog, IDC_LED_STATUS);
        nextCommands(2);
        // Calls made during start-up lie before the mark and are not judged, as the icon may not
        // yet have settled into its cycle.
        std::size_t mark = shell.count();
        nextCommands(3);
        // Stopped: the idle picture on every cycle, the lamp dark.
        auto calls = shell.calls();
        for (std::size_t i = mark; i < calls.size(); ++i)
            EXPECT_EQ(calls[i].picture,
                      platform::loadIcon(nullptr, IDI_IDLE).convertToFormat(calls[i].picture.format()));
        EXPECT_EQ(led->accessibleDescription(), "off");

        systemCommand(dialog, IDM_STARTSTOP);
        // Start shows the active picture at once.
        const QImage activePicture = platform::loadIcon(nullptr, IDI_ACTIVE);
        EXPECT_EQ(shell.last().picture, activePicture.convertToFormat(shell.last().picture.format()));
        mark = shell.count();
        nextCommands(4);
        calls = shell.calls();
        // Each picture is compared with the one before and not with a fixed pattern, because the
        // phase of the blinking at the mark is not known.
        std::vector<bool> active;
        for (std::size_t i = mark; i < calls.size(); ++i)
            active.push_back(calls[i].picture == activePicture.convertToFormat(calls[i].picture.format()));
        // Three pictures are the fewest that show a change in both directions.
        ASSERT_GE(active.size(), 3u);
        for (std::size_t i = 1; i < active.size(); ++i)
            EXPECT_NE(active[i], active[i - 1]) << "cycle " << i;

        systemCommand(dialog, IDM_STARTSTOP);
        // Polled because the lamp need not be dark at the moment the stop command returns.
        EXPECT_TRUE(waitFor([&] { return led->accessibleDescription() == "off"; }));
        systemCommand(dialog, IDM_EXIT);
    });
}

// Presses the real Setup buttons and checks each place the result must reach: edit, slider, label,
// the tooltip for the timeout, and the next report.
TEST_F(Window, SetupAppliesTheStepAndTheLimits)
{
    // A value is cut to its step and then held within its limits: "12345" gives 12300, "60099"
    // gives 60000, "999" gives the lower limit 1000. Negative text splits by size: "-50" ends at
    // the lower limit, but "-150" and "-5000" at the upper one, 60000. The power-up rows show the
    // same split with "-1" and "-10000".
    const struct
    {
        int edit;
        int button;
        QString text;
        int expected;
    } cases[] = {
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "12345", 12300},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "999", 1000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "00100", 1000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "-50", 1000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "", 1000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "60099", 60000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "99999", 60000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "-150", 60000},
        {IDC_TIMEOUT, IDC_SETUP_TIMEOUT, "-5000", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "65535", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "609999", 600000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "59999", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "5", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "-1", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "", 60000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "999999", 600000},
        {IDC_POWERUP, IDC_SETUP_POWERUP, "-10000", 600000},
    };
    startBoard();
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        // The cases follow one another in the same window. Where a row expects the value the last
        // one left, as "00100" after "999", the rewritten edit is what shows that the button
        // acted.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text.toStdString());
            const bool timeout = c.edit == IDC_TIMEOUT;
            auto* edit = item<QLineEdit>(dialog, c.edit);
            edit->setText(c.text); // a program's text is not filtered; typing is (the layout's tests)
            item<QPushButton>(dialog, c.button)->click();
            EXPECT_EQ(edit->text(), QString::number(c.expected));
            EXPECT_EQ(item<QSlider>(dialog, timeout ? IDC_SLIDER_TIMEOUT : IDC_SLIDER_POWERUP)->value(),
                      c.expected);
            EXPECT_EQ(
                item<QLabel>(dialog, timeout ? IDC_TIMEOUT_LABEL : IDC_POWERUP_LABEL)->text(),
                QStringLiteral("%1 - %2ms").arg(timeout ? "Timeout" : "TimeoutPowerUp").arg(c.expected));
            if (timeout)
                EXPECT_EQ(dialog.trayTip(), QStringLiteral("Tolvane   timeout - %1ms").arg(c.expected));
            // The first report after the click is passed over, since the worker may have built it
            // before the value changed.
            const protocol::Report sent = commandsAfterChange(1).back().bytes;
            if (timeout)
                EXPECT_EQ(protocol::timeout(sent.data()), c.expected);
            else
                EXPECT_EQ(protocol::timeoutPowerUp(sent.data()), c.expected);
        }
        // Enter applies both, the timeout first, and the window stays.
        item<QLineEdit>(dialog, IDC_TIMEOUT)->setText("2345");
        item<QLineEdit>(dialog, IDC_POWERUP)->setText("123456");
        QTest::keyClick(item<QLineEdit>(dialog, IDC_TIMEOUT), Qt::Key_Return);
        EXPECT_EQ(item<QLineEdit>(dialog, IDC_TIMEOUT)->text(), "2300");
        EXPECT_EQ(item<QLineEdit>(dialog, IDC_POWERUP)->text(), "120000");
        EXPECT_TRUE(dialog.isVisible());
        systemCommand(dialog, IDM_EXIT);
    });
}

// A slider release updates the edit, the slider's own position and the reports, but the label and
// the tooltip keep 10000 from start-up. A Setup press, in contrast, changes those as well.
TEST_F(Window, ReleasingASliderMovesTheTimeoutToTheStepButNotTheLabel)
{
    startBoard();
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        auto* slider = item<QSlider>(dialog, IDC_SLIDER_TIMEOUT);
        // Setting the value stands in for the drag. The release that follows is what makes the
        // window cut 12345 to 12300.
        slider->setValue(12345);
        QTest::mouseRelease(slider, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return item<QLineEdit>(dialog, IDC_TIMEOUT)->text() == "12300"; }));
        EXPECT_EQ(slider->value(), 12300);
        // Each try of the outer wait fetches a fresh report, so a few reports with the former
        // value are tolerated.
        EXPECT_TRUE(waitFor([&] { return protocol::timeout(nextCommands(1).back().bytes.data()) == 12300; }));
        EXPECT_EQ(item<QLabel>(dialog, IDC_TIMEOUT_LABEL)->text(), "Timeout - 10000ms");
        EXPECT_EQ(dialog.trayTip(), "Tolvane   timeout - 10000ms");
        systemCommand(dialog, IDM_EXIT);
    });
}

// Neither the wheel nor the keys end in a mouse release, so the value must reach the window by
// another way. Both sliders are tried with both inputs.
TEST_F(Window, ASliderMovedByTheWheelOrTheKeysSendsTheValueShown)
{
    board::Settings settings;
    // Both sliders start at their lower limits, so one notch or one key press upward has room to
    // move.
    settings.timeoutMs = 1000;
    settings.powerUpTimeoutMs = 60000;
    startBoard(settings);
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        for (const bool powerUp : {false, true}) {
            for (const bool wheel : {true, false}) {
                SCOPED_TRACE(std::string(powerUp ? "power-up" : "timeout") +
                             (wheel ? " wheel" : " Right key"));
                auto* slider = item<QSlider>(dialog, powerUp ? IDC_SLIDER_POWERUP : IDC_SLIDER_TIMEOUT);
                auto* edit = item<QLineEdit>(dialog, powerUp ? IDC_POWERUP : IDC_TIMEOUT);
                const int before = slider->value();
                // Stays true once the value has differed from the start, so a slider that is set
                // back afterwards still counts as moved.
                bool moved = false;
                const auto watch = QObject::connect(slider, &QSlider::valueChanged,
                                                    [&](int value) { moved = moved || value != before; });
                if (wheel) {
                    // One notch of a common wheel, turned away from the user, which raises the
                    // slider. It is sent straight to the slider, so the mouse position does not
                    // matter.
                    QWheelEvent notch(QPointF(slider->rect().center()),
                                      slider->mapToGlobal(QPointF(slider->rect().center())), QPoint(),
                                      QPoint(0, QWheelEvent::DefaultDeltasPerStep), Qt::NoButton,
                                      Qt::NoModifier, Qt::NoScrollPhase, false);
                    QApplication::sendEvent(slider, &notch);
                } else {
                    QTest::keyClick(slider, Qt::Key_Right);
                }
                // The lambda refers to locals of this loop turn while the slider lives on, so it
                // must be disconnected before they go out of scope.
                QObject::disconnect(watch);
                EXPECT_TRUE(moved);
                // The slider paints and tells the window; the next reports carry what the edit shows.
                const protocol::Report sent = commandsAfterChange(1).back().bytes;
                // The report is compared with the edit and not with a fixed number, so the test
                // does not depend on how far one notch or key press moves the slider.
                EXPECT_EQ(QString::number(powerUp ? protocol::timeoutPowerUp(sent.data())
                                                  : protocol::timeout(sent.data())),
                          edit->text());
            }
        }
        systemCommand(dialog, IDM_EXIT);
    });
}

// The other half of the rule: a typed text is not shown as the value until its Setup applies it, so
// the other Setup, which reads it into its member, must not send it either.
TEST_F(Window, ATypedTextReachesTheBoardOnlyThroughItsOwnSetup)
{
    board::Settings settings;
    settings.timeoutMs = 1000; // the slider at its end: no paint would move the member back
    startBoard(settings);
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        auto* edit = item<QLineEdit>(dialog, IDC_TIMEOUT);
        // Typing goes through the edit's input filter, unlike setText(). The resulting "0" differs
        // from the 1000 in force, so if it reached a report the comparison below would show it.
        edit->clear();
        QTest::keyClicks(edit, "0");
        item<QPushButton>(dialog, IDC_SETUP_POWERUP)->click();
        for (const auto& command : commandsAfterChange(2))
            EXPECT_EQ(protocol::timeout(command.bytes.data()), 1000);
        systemCommand(dialog, IDM_EXIT);
    });
}

// A short transfer after start-up ends the worker but not the dialog, unlike one in the first
// read. The user can then still leave by the usual exit.
TEST_F(Window, ShortTransfersStopTheWorkerAndTheWindowStays)
{
    const struct
    {
        const char* name;
        bool read;
        int bytes;
        QString text;
    } cases[] = {
        {"read", true, 10, QStringLiteral("Error reading from USB.\nRead 10 of 64 bytes.") + AbortLines},
        {"write", false, 0, QStringLiteral("Error writing to USB.\nWrote 0 of 64 bytes.") + AbortLines},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        // A new board for each case, because the former one still has its short transfers set.
        startBoard();
        CTolvaneDlg dialog;
        runWindow(dialog, [&] {
            // One received report shows that start-up is over, so the failure set below strikes
            // the worker and not the dialog's first read.
            nextCommands(1);
            // Keeps the box open so that it can be examined before it is answered. Releasing it
            // lets the worker finish.
            boxes.hold(true);
            if (c.read)
                board().setShortRead(c.bytes);
            else
                board().setShortWrite(c.bytes);
            EXPECT_TRUE(waitFor([&] { return boxes.boxes().size() == 1; }));
            EXPECT_FALSE(boxes.boxes().front().modal); // the window stays usable meanwhile
            boxes.hold(false);
            EXPECT_TRUE(waitFor([&] { return dialog.workerExitCode() == 1u; }));
            // Counted after the worker's exit code is known, so no report of its last cycle can be
            // taken for a new one.
            const std::size_t sent = board().commandCount();
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_FALSE(board().waitForCommands(sent + 1, 400ms)); // a stopped worker sends nothing more
            systemCommand(dialog, IDM_EXIT);
        });
        // The worker has already ended when the exit waits for it, so the box telling that it has
        // not ended does not appear.
        EXPECT_EQ(boxes.texts(), (std::vector<QString>{c.text, Ended}));
    }
}

TEST_F(Window, ExitWaitsForAWorkerBlockedInAReadThenEndsItByForce)
{
    startBoard();
    CTolvaneDlg dialog;
    Clock::duration exitTook{};
    runWindow(dialog, [&] {
        nextCommands(1);
        board().setReadHangs(true);
        // Waits until a read has reached the board and been left without an answer. An exit
        // started earlier might still find the worker able to finish by itself.
        EXPECT_TRUE(board().waitUntil([](const auto& status) { return status.unanswered > 0; }, 5s));
        const auto start = Clock::now();
        // The exit runs to its end within this call, so the clock covers the waits for the worker
        // and the boxes.
        systemCommand(dialog, IDM_EXIT);
        exitTook = Clock::now() - start;
    });
    EXPECT_EQ(boxes.texts(), (std::vector<QString>{NotEnded, Ended}));
    // One wait of 500 ms runs out; the forced end is at once, so the second wait is short.
    EXPECT_GE(exitTook, 500ms);
    EXPECT_LT(exitTook, 2s);
    // Counted after the dialog has closed, so a worker that survived the forced end would give
    // itself away with one more report.
    const std::size_t sent = board().commandCount();
    EXPECT_FALSE(board().waitForCommands(sent + 1, 400ms)); // the board receives nothing more
}

// Logout or a termination signal while started and the worker is blocked in a read: nobody is there to
// answer a box, and the board must be told to stop before the pipes close.
TEST_F(Window, SessionEndStopsTheBoardWithoutBoxesAlsoPastABlockedWorker)
{
    CTolvaneDlg dialog;
    std::size_t before = 0;
    const Clock::duration took = endSessionPastABlockedRead(
        dialog, false, [&] { before = board().commandCount(); },
        [&] {
            EXPECT_EQ(board().commandCount(), before + 1);
            const auto stop = board().commands(1).back().bytes;
            EXPECT_EQ(word(stop), StopWord);
            EXPECT_EQ(stop[42], protocol::Byte42Value); // the rest as the worker builds it
            EXPECT_EQ(shell.last().message, platform::NIM_DELETE);
            dialog.EndSession(); // a second signal changes nothing
            EXPECT_EQ(board().commandCount(), before + 1);
        });
    EXPECT_LT(took, 1s);
    EXPECT_FALSE(board().watchdog().armed);
    EXPECT_EQ(dialog.workerExitCode(), std::nullopt);
}

// A board that no longer takes writes: the stop at the session's end gives up within its bound, so the
// session is not held up and the program still ends; the board then resets the computer, as nothing can stop
// it.
TEST_F(Window, SessionEndGivesUpAStopTheBoardDoesNotTakeWithinItsBound)
{
    CTolvaneDlg dialog;
    const Clock::duration took = endSessionPastABlockedRead(dialog, true, {}, {});
    // The stop's own bound is 300 ms; a bound far longer would hold a logout up for all of it.
    EXPECT_LT(took, 1s);
}

TEST_F(Window, AboutBoxShowsTheSerialOnlyFromTheSystemMenu)
{
    // The last number differs from the others and has three digits, so a swapped or shortened part
    // shows in "s/n - 1.2.3 - 200".
    startBoard({}, {1, 2, 3, 200});
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        for (bool fromSystemMenu : {true, false}) {
            // Reads the box once it shows, then closes it with Escape.
            std::optional<QString> serial;
            // The box is open while the menu command is still running, so code after that command
            // could not read it. The timer is started beforehand and fires inside the box's own
            // event handling.
            QTimer reader;
            QObject::connect(&reader, &QTimer::timeout, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    auto* about = qobject_cast<CAboutDlg*>(widget);
                    // Once the serial is read the box is left alone, so a later tick that still
                    // finds it visible does not send a second Escape.
                    if (!about || !about->isVisible() || serial)
                        continue;
                    serial = qobject_cast<QLabel*>(platform::dialogItem(about, IDC_SERIAL))->text();
                    QTest::keyClick(about, Qt::Key_Escape);
                }
            });
            reader.start(5);
            if (fromSystemMenu)
                systemCommand(dialog, IDM_ABOUTBOX);
            else
                trayMenu(dialog, "О Tolvane");
            // The tray menu's choice may return before the box has been read, so the result is
            // waited for in both turns.
            EXPECT_TRUE(waitFor([&] { return serial.has_value(); }));
            EXPECT_EQ(serial, fromSystemMenu ? "s/n - 1.2.3 - 200" : "");
        }
        systemCommand(dialog, IDM_EXIT);
    });
}

TEST_F(Window, EscapeHidesToTheTrayOnlyWhileTheIconIsShown)
{
    startBoard();
    CTolvaneDlg dialog;
    runWindow(dialog, [&] {
        // The scenario can begin before the window is on the screen, and Escape on a window not
        // yet shown would prove nothing.
        ASSERT_TRUE(waitFor([&] { return dialog.isVisible(); }));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        trayMenu(dialog, "Настройка");
        EXPECT_TRUE(waitFor([&] { return dialog.isVisible(); }));
        // A left click or a double click on the icon does nothing.
        for (auto mouse : {platform::WM_LBUTTONUP, platform::WM_LBUTTONDBLCLK})
            QCoreApplication::postEvent(&dialog, new platform::WindowMessage(WM_TRAYNOTIFY, IDI_IDLE, mouse));
        // Delivers both posted clicks before the check, which would otherwise pass simply because
        // they had not been handled.
        QCoreApplication::processEvents();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        // A lost icon: Escape leaves the window as it is.
        shell.loseIcons();
        // The loss becomes known when a later call to the shell is refused. Escape pressed before
        // that would still hide the window, with no icon left to bring it back.
        EXPECT_TRUE(waitFor([&] { return !shell.last().accepted; }));
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        systemCommand(dialog, IDM_EXIT);
    });
    EXPECT_EQ(boxes.texts(), std::vector<QString>{Ended});
}

} // namespace
