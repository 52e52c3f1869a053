/*
 * Checks the dialogs made from templates 102 and 129, the exchange of data between controls and
 * members, modal runs, the slider and button wrappers and the tray icons. Expected layouts are
 * tables in dialog units, which helpers scale to pixels with the base units measured on the
 * dialog's own font. Exchange tests load a Dialog subclass through OnInitDialog, act on its
 * controls as a user would, and save with UpdateData(true). Calls that block in an event loop need
 * their answer queued on a timer beforehand, so the timers are set up before the call.
 */
#include "tests/support/childprocess.h"
#include "platform/gui/controls.h"
#include "platform/gui/dataexchange.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialogtemplate.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/widgetsubclass.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

using namespace platform;
using namespace std::chrono_literals;

// Readable failures for the Qt values compared below.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Prints as "7,27 211x14". GoogleTest finds both PrintTo overloads by argument-dependent lookup,
// so they must stay in the global namespace beside QString and QRect; in the unnamed namespace
// below they would not be found.
void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace {

// Upper bound in milliseconds for the event-loop waits and for a modal run. A wait that succeeds
// returns as soon as its condition holds, so a large value costs time only on failure.
constexpr int WaitMs = 5000;

// What a table row expects its control to be. Text and Icon both stand for a QLabel and differ in
// whether it has text; kindMismatch holds the exact rule for each value.
enum class Kind
{
    Edit,
    Trackbar,
    PushButton,
    CheckBox,
    Text,
    Frame,
    Icon
};

// One expected control. expectControls pairs rows with child widgets by position, so a table must
// list them in creation order.
struct ControlRow
{
    int id; // -1: no id
    Kind kind;
    // Stays empty for edits, trackbars, the frame and the icon, for which captionOf must return an
    // empty string as well.
    QString caption;
    // Left, top, width and height in dialog units, a quarter of the base width across and an
    // eighth of the base height down.
    QRect units;
};

// Expected content of template 102: 12 rows written out, 16 IN texts, one frame and 8 OUT check
// boxes, 37 rows in all.
std::vector<ControlRow> mainWindowControls()
{
    std::vector<ControlRow> rows = {
        {1002, Kind::Edit, {}, {224, 7, 34, 13}},
        {1005, Kind::Trackbar, {}, {7, 7, 211, 17}},
        {1006, Kind::PushButton, "Setup TimeOut", {7, 27, 211, 14}},
        {1007, Kind::Text, "Timeout period, ms", {7, 41, 211, 10}},
        {1043, Kind::Edit, {}, {224, 51, 34, 13}},
        {1041, Kind::Trackbar, {}, {7, 51, 211, 17}},
        {1040, Kind::PushButton, "Setup TimeOut POWERUP", {7, 72, 211, 14}},
        {1042, Kind::Text, "Timeout PowerUP period, ms", {7, 86, 211, 10}},
        {1004, Kind::Text, "LED", {233, 28, 14, 12}},
        {1010, Kind::CheckBox, "Стартовать при запуске", {7, 103, 105, 10}},
        {1011, Kind::CheckBox, "Сворачивать при запуске", {134, 103, 124, 10}},
        {1037, Kind::CheckBox, "Стартовать при включении питания", {7, 118, 141, 10}},
    };
    const int xs[] = {7, 41, 75, 109, 143, 177, 211, 245};
    // Two lines of eight texts. For i = 9 the id is 1022, the text is IN10, x is xs[1] = 41 and y
    // is 155.
    for (int i = 0; i < 16; ++i)
        rows.push_back({1013 + i,
                        Kind::Text,
                        QStringLiteral("IN%1").arg(i + 1),
                        {xs[i % 8], i < 8 ? 138 : 155, 14, 12}});
    rows.push_back({1038, Kind::Frame, {}, {7, 206, 251, 81}});
    // The ids do not follow the OUT numbers (OUT2 is 1039, between 1044 and 1045), and the last
    // two boxes sit one unit off the grid of the others, so both are listed instead of computed.
    const struct
    {
        int id, x, y;
    } outs[] = {{1044, 7, 170}, {1039, 77, 170}, {1045, 147, 170}, {1046, 214, 170},
                {1047, 7, 190}, {1048, 77, 190}, {1049, 148, 189}, {1050, 215, 189}};
    for (int i = 0; i < 8; ++i)
        rows.push_back(
            {outs[i].id, Kind::CheckBox, QStringLiteral("OUT%1").arg(i + 1), {outs[i].x, outs[i].y, 34, 10}});
    return rows;
}

// Expected content of template 129. The rows with id -1 have no number to look them up by, so they
// are matched by position and must have an empty object name.
const std::vector<ControlRow> AboutBoxControls = {
    {1, Kind::PushButton, "OK", {87, 7, 50, 14}},
    {-1, Kind::Text, "Tolvane", {32, 14, 50, 11}},
    {-1, Kind::Text, "Version 1.0.0.1", {7, 45, 130, 11}},
    {-1, Kind::Icon, {}, {7, 7, 21, 20}},
    {1012, Kind::Text, "s/n", {32, 30, 74, 8}},
};

// The controls in creation order: the dialog's own child widgets, without its popup menu.
std::vector<QWidget*> controlsOf(const QWidget& dialog)
{
    std::vector<QWidget*> controls;
    // The result follows the parent's child list. raise() and lower() reorder that list, so it
    // equals the creation order only while no control has been restacked.
    for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // The system menu is a direct child too, but a QMenu is a window of its own, which is what
        // tells it from a control.
        if (!child->isWindow())
            controls.push_back(child);
    }
    return controls;
}

// Pixels per 4 and 8 dialog units by the Windows rule, measured here on the dialog's font.
QSize measuredBaseUnits(const QWidget& dialog)
{
    const QFontMetrics metrics(dialog.font());
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The average width of the 52 letters, rounded to the nearest pixel by adding half the
    // divisor: a sum of 389 gives 415 / 52 = 7, a sum of 390 gives 416 / 52 = 8.
    return QSize((letters + 26) / 52, metrics.height());
}

// Scales position and size separately, so a right edge can differ by a pixel from scaling x +
// width at once. With a base width of 7, x = 7 gives 12 and width 211 gives 369, together 381,
// while 218 units give 382.
QRect toPixels(const QRect& units, const QSize& base)
{
    // Rounds halves up for values that are not negative: 34 units at a base width of 7 are 59.5
    // pixels, and (238 + 2) / 4 gives 60.
    const auto scale = [](int value, int numerator, int denominator) {
        return (value * numerator + denominator / 2) / denominator;
    };
    return QRect(scale(units.x(), base.width(), 4), scale(units.y(), base.height(), 8),
                 scale(units.width(), base.width(), 4), scale(units.height(), base.height(), 8));
}

// Returns an empty string for a match and otherwise names the class found, so that a failing
// EXPECT_EQ against QString() shows what stood in the control's place.
QString kindMismatch(const QWidget* widget, Kind kind)
{
    // A cast to a class the widget does not have gives null, so each case tests its pointer before
    // reading properties through it.
    const auto* label = qobject_cast<const QLabel*>(widget);
    const auto* slider = qobject_cast<const QSlider*>(widget);
    const auto* edit = qobject_cast<const QLineEdit*>(widget);
    bool matches = false;
    switch (kind) {
    case Kind::Edit:
        matches = edit && edit->alignment() == Qt::AlignCenter && edit->hasFrame();
        break;
    case Kind::Trackbar:
        matches = slider && slider->orientation() == Qt::Horizontal &&
                  slider->tickPosition() == QSlider::TicksAbove;
        break;
    case Kind::PushButton:
        // QPushButton and QCheckBox are siblings under QAbstractButton, so neither cast accepts
        // the other's widget.
        matches = qobject_cast<const QPushButton*>(widget);
        break;
    case Kind::CheckBox:
        matches = qobject_cast<const QCheckBox*>(widget);
        break;
    case Kind::Text:
        matches = label && !label->text().isEmpty();
        break;
    case Kind::Frame: {
        const auto* frame = qobject_cast<const QFrame*>(widget);
        // QLabel derives from QFrame, so the cast alone would also accept a text; the label has to
        // be ruled out explicitly.
        matches = frame && !label && frame->frameShape() == QFrame::Box && frame->lineWidth() == 1 &&
                  frame->palette().color(QPalette::WindowText) == Qt::black;
        break;
    }
    case Kind::Icon:
        matches = label && label->text().isEmpty() && label->pixmap().isNull(); // icon 128 is absent
        break;
    }
    return matches ? QString() : QStringLiteral("unexpected kind: %1").arg(widget->metaObject()->className());
}

// Sliders and plain frames fall through to the empty string. The order of the casts does not
// matter, since no widget is more than one of these classes.
QString captionOf(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    return {};
}

void expectControls(const Dialog& dialog, const std::vector<ControlRow>& rows)
{
    const QSize base = measuredBaseUnits(dialog);
    const std::vector<QWidget*> controls = controlsOf(dialog);
    // A fatal failure leaves this helper, which keeps the loop from indexing past the shorter
    // list. The calling test goes on after it.
    ASSERT_EQ(controls.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const ControlRow& row = rows[i];
        const QWidget* widget = controls[i];
        SCOPED_TRACE(QStringLiteral("control %1 (%2)").arg(i).arg(row.id).toStdString());
        EXPECT_EQ(widget->objectName(), row.id == -1 ? QString() : QString::number(row.id));
        // Looking up by id must give the very widget found by position, which also catches an id
        // that belongs to two controls when the lookup stops at the other one.
        if (row.id != -1) {
            EXPECT_EQ(dialogItem(&dialog, row.id), widget);
        }
        EXPECT_EQ(kindMismatch(widget, row.kind), QString());
        EXPECT_EQ(captionOf(widget), row.caption);
        EXPECT_EQ(widget->geometry(), toPixels(row.units, base));
        // The dialog itself is not shown here, so isVisible() would be false for every child.
        // isHidden() tells whether the control would appear together with its parent.
        EXPECT_FALSE(widget->isHidden());
    }
}

// The room a control's text has, for the style in use.
QSize textRoom(const QWidget* widget)
{
    const QStyle* style = widget->style();
    // For a check box the contents rectangle leaves out the indicator and its spacing, so the room
    // is smaller than the widget.
    if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, box).size();
    }
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).size();
    }
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) {
        QStyleOptionFrame option;
        option.initFrom(edit);
        // initFrom does not fill in the frame width. Left at its default of 0, the style would not
        // take the frame off and the room would come out too large.
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        // QLineEdit keeps 2 pixels on each side of its text inside the contents.
        return style->subElementRect(QStyle::SE_LineEditContents, &option, edit).size() - QSize(4, 0);
    }
    // Labels end up here; contentsRect leaves out their frame and margins.
    return widget->contentsRect().size();
}

// Answers the next message box with OK and keeps its text; stops with the test.
class MessageBoxAnswerer
{
public:
    // Must exist before the call that opens the box. That call blocks in the box's own event loop,
    // which still delivers this timer, so the box can be closed from inside it.
    MessageBoxAnswerer()
    {
        m_poll.setInterval(5);
        QObject::connect(&m_poll, &QTimer::timeout, [this] {
            // Gives null both when nothing is modal and when the modal window is not a message
            // box; the timer then simply tries again 5 ms later.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                // Text and title are copied while the box is open, because the box may be gone
                // once done() lets its loop return.
                m_text = box->text();
                m_title = box->windowTitle();
                // Stopping the timer limits each object to one box; a second box needs a second
                // answerer.
                m_poll.stop();
                box->done(QMessageBox::Ok);
            }
        });
        m_poll.start();
    }
    const QString& text() const { return m_text; }
    const QString& title() const { return m_title; }

private:
    QTimer m_poll;
    QString m_text;
    QString m_title;
};

// Ends a modal run that a test failed to end, so that the failure shows instead of a hang.
void endAfterDeadline(Dialog& dialog)
{
    // The dialog is the context object, so the shot is dropped if the dialog is destroyed first.
    // No test here expects -99, so a run that reaches the deadline fails its comparison.
    QTimer::singleShot(WaitMs, &dialog, [&dialog] { dialog.EndDialog(-99); });
}

// Stands in for an LED: takes over a static and leaves its painting alone.
class StaticStub : public WidgetSubclass
{
protected:
    bool onPaint(QPaintEvent*) override { return false; }
};

// The main window's template with part of the program's exchange.
class ExchangeDialog : public Dialog
{
public:
    // The using-declaration below makes OnInitDialog public, so a test can load the members
    // without a modal run.
    ExchangeDialog() : Dialog(102) {}
    using Dialog::OnInitDialog;

    StaticStub m_ledStatus;
    QString m_strTimeout;
    int m_nTimeout = 0;
    SliderControl m_sliderTimeout;
    QString m_strTimeoutLabel;
    ButtonControl m_chkStartOnLaunch;
    QString m_strPowerUp;

protected:
    // The same list serves both directions: UpdateData(false) writes members to controls and
    // UpdateData(true) reads them back. The order counts, because a failed check ends the pass and
    // leaves the members of later entries as they were.
    void DoDataExchange(CDataExchange* pDX) override
    {
        Dialog::DoDataExchange(pDX);
        DDX_Control(pDX, 1004, m_ledStatus);
        DDX_Text(pDX, 1002, m_strTimeout);
        // Has to follow its DDX_Text directly: it is given no control id, yet it is edit 1002 that
        // gets the typing limit and, on failure, the focus.
        DDV_MaxChars(pDX, m_strTimeout, 5);
        DDX_Slider(pDX, 1005, m_nTimeout);
        // Slider 1005 is exchanged twice, once as a plain value and once as a bound wrapper
        // object.
        DDX_Control(pDX, 1005, m_sliderTimeout);
        DDX_Text(pDX, 1007, m_strTimeoutLabel);
        DDX_Control(pDX, 1010, m_chkStartOnLaunch);
        DDX_Text(pDX, 1043, m_strPowerUp);
        DDV_MaxChars(pDX, m_strPowerUp, 6);
    }
};

template <typename T> T* item(const QWidget& dialog, int id)
{
    // The result is null when the control is of another class than T, so T also states which class
    // the test expects.
    return qobject_cast<T*>(dialogItem(&dialog, id));
}

} // namespace

TEST(DialogTemplate, MainWindowHasEveryControlInPlace)
{
    Dialog dialog(102);
    // QFontInfo reports the font really in use, not the one asked for, so this also fails where
    // DejaVu Sans is not installed and another font is substituted.
    EXPECT_EQ(QFontInfo(dialog.font()).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(dialog.font().pointSize(), 8);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tolvane"));
    EXPECT_EQ(dialog.accessibleName(), QStringLiteral("Tolvane"));
    const QSize client = toPixels(QRect(0, 0, 265, 296), measuredBaseUnits(dialog)).size();
    EXPECT_EQ(dialog.size(), client);
    // Equal minimum and maximum sizes keep the user from resizing the window, so the fixed layout
    // always fits it.
    EXPECT_EQ(dialog.minimumSize(), client);
    EXPECT_EQ(dialog.maximumSize(), client);
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    expectControls(dialog, mainWindowControls());
}

TEST(DialogTemplate, AboutBoxHasItsControlsAndNoCloseBox)
{
    Dialog dialog(129);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("About Tolvane"));
    EXPECT_EQ(dialog.size(), toPixels(QRect(0, 0, 144, 63), measuredBaseUnits(dialog)).size());
    const Qt::WindowFlags flags = dialog.windowFlags();
    EXPECT_FALSE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    // Without a close box there is no system menu either; code that handles this dialog must
    // expect null here.
    EXPECT_EQ(dialog.systemMenu(), nullptr);
    expectControls(dialog, AboutBoxControls);
    EXPECT_TRUE(item<QPushButton>(dialog, IDOK)->isDefault());
}

TEST(DialogTemplate, EveryTextFitsItsControl)
{
    // The captions, and the longest texts the program puts there later.
    const struct
    {
        unsigned dialog;
        int id;
        QString text;
    } laterTexts[] = {
        {102, 1002, "60000"},
        {102, 1043, "600000"},
        {102, 1007, "Timeout - 60000ms"},
        {102, 1042, "TimeoutPowerUp - 600000ms"},
        {129, 1012, "s/n - 255.255.255 - 255"},
    };
    // Each dialog is tested with the captions it starts with and the later texts of its own
    // template. Empty edits add nothing by caption and enter through the table.
    for (unsigned id : {102u, 129u}) {
        Dialog dialog(id);
        const QFontMetrics metrics(dialog.font());
        std::vector<std::pair<QWidget*, QString>> texts;
        for (QWidget* control : controlsOf(dialog))
            if (!captionOf(control).isEmpty())
                texts.emplace_back(control, captionOf(control));
        for (const auto& later : laterTexts)
            if (later.dialog == id)
                texts.emplace_back(dialogItem(&dialog, later.id), later.text);
        for (const auto& [control, text] : texts) {
            SCOPED_TRACE(text.toStdString());
            const QSize room = textRoom(control);
            // Width and height are both compared with the text set on one line, so a label that
            // would have to wrap counts as a failure.
            EXPECT_LE(metrics.horizontalAdvance(text), room.width());
            EXPECT_LE(metrics.height(), room.height());
        }
    }
    Dialog dialog(102);
    const QCheckBox* box = item<QCheckBox>(dialog, 1044);
    // The OUT boxes are only 10 units high, so the style's indicator has to fit as well as the
    // text.
    EXPECT_LE(box->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, box), box->height());
}

TEST(DialogTemplate, TabVisitsTheTabStopsInTableOrder)
{
    Dialog dialog(102);
    dialog.show();
    // QApplication::focusWidget() is null while no window of the program is active, and the lines
    // below use it without a check, so the test stops here if activation fails.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    item<QWidget>(dialog, 1002)->setFocus(Qt::TabFocusReason);
    // The table order without texts and frame, which Tab must skip. The closing 1002 shows that
    // the chain wraps around to its start.
    const std::vector<int> expected = {1002, 1005, 1006, 1043, 1041, 1040, 1010, 1011, 1037,
                                       1044, 1039, 1045, 1046, 1047, 1048, 1049, 1050, 1002};
    std::vector<int> visited = {QApplication::focusWidget()->objectName().toInt()};
    for (size_t i = 1; i < expected.size(); ++i) {
        // The key goes to whatever has the focus at that moment, so one wrong step shifts the rest
        // of the list.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toInt());
    }
    EXPECT_EQ(visited, expected);
}

TEST(DialogTemplate, EditsTakeDigitsOnlyUpToTheExchangedLimit)
{
    const struct
    {
        int id;
        QString typed;
        QString before; // no limit yet
        QString after;  // limited by DDV_MaxChars
    } cases[] = {
        {1002, "12a3456789", "123456789", "12345"},
        {1043, "x98-76543.21", "987654321", "987654"},
    };
    ExchangeDialog dialog;
    // First pass, before any exchange: letters and punctuation are dropped already, but all nine
    // digits stay.
    for (const auto& c : cases) {
        QLineEdit* edit = item<QLineEdit>(dialog, c.id);
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text(), c.before);
    }
    dialog.m_strTimeout.clear();
    dialog.m_strPowerUp.clear();
    // Loading the cleared members empties the edits, and the same pass sets the limits. Typing the
    // same keys again then stops after 5 digits in 1002 ("12345") and after 6 in 1043 ("987654").
    dialog.OnInitDialog();
    for (const auto& c : cases) {
        QLineEdit* edit = item<QLineEdit>(dialog, c.id);
        EXPECT_TRUE(edit->text().isEmpty());
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text(), c.after);
    }
}

TEST(DataExchange, LoadsBindsAndSavesTheMembers)
{
    ExchangeDialog dialog;
    dialog.m_strTimeout = "1000";
    dialog.m_nTimeout = 50;
    dialog.m_strTimeoutLabel = "Timeout - 1000ms";
    dialog.m_strPowerUp = "60000";
    EXPECT_TRUE(dialog.OnInitDialog());

    QLineEdit* timeout = item<QLineEdit>(dialog, 1002);
    QSlider* slider = item<QSlider>(dialog, 1005);
    QLineEdit* powerUp = item<QLineEdit>(dialog, 1043);
    EXPECT_EQ(timeout->text(), "1000");
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(item<QLabel>(dialog, 1007)->text(), "Timeout - 1000ms");
    EXPECT_EQ(powerUp->text(), "60000");
    EXPECT_EQ(dialog.m_ledStatus.widget(), dialogItem(&dialog, 1004));
    EXPECT_EQ(dialog.m_sliderTimeout.widget(), slider);
    EXPECT_EQ(dialog.m_chkStartOnLaunch.widget(), dialogItem(&dialog, 1010));

    // What the user changes comes back into the members.
    timeout->clear();
    // Typed keys are inserted into the existing text, so the edit is cleared first; otherwise the
    // limit of 5 characters would cut the input short.
    QTest::keyClicks(timeout, "2500");
    slider->setValue(70);
    powerUp->clear();
    QTest::keyClicks(powerUp, "90000");
    EXPECT_TRUE(dialog.UpdateData(true));
    EXPECT_EQ(dialog.m_strTimeout, "2500");
    EXPECT_EQ(dialog.m_nTimeout, 70);
    EXPECT_EQ(dialog.m_strPowerUp, "90000");
    // A label is exchanged like an edit, so saving reads back the text that was loaded.
    EXPECT_EQ(dialog.m_strTimeoutLabel, "Timeout - 1000ms");

    // Loading an unchanged text raises no change notice; a new one raises exactly one.
    int changes = 0;
    // Connected only now, so the changes made by loading and typing above are not counted.
    QObject::connect(timeout, &QLineEdit::textChanged, [&changes] { ++changes; });
    EXPECT_TRUE(dialog.UpdateData(false));
    EXPECT_EQ(changes, 0);
    dialog.m_strTimeout = "3000";
    EXPECT_TRUE(dialog.UpdateData(false));
    EXPECT_EQ(changes, 1);
    // Each UpdateData runs DDX_Control again; the wrapper must still hold the same slider after
    // several passes.
    EXPECT_EQ(dialog.m_sliderTimeout.widget(), slider);
}

TEST(DataExchange, TooLongATextFailsTheSaveWithABox)
{
    ExchangeDialog dialog;
    dialog.OnInitDialog();
    QLineEdit* timeout = item<QLineEdit>(dialog, 1002);
    // The limit holds for typing only: a text the program sets shows whole.
    timeout->setText("1234567");
    EXPECT_EQ(timeout->text(), "1234567");
    // Moved away from 0 so that m_nTimeout tells whether its entry ran: 80 if it did, 0 if the
    // failed check before it ended the pass.
    item<QSlider>(dialog, 1005)->setValue(80);

    MessageBoxAnswerer answerer;
    EXPECT_FALSE(dialog.UpdateData(true));
    EXPECT_EQ(answerer.text(), "Please enter no more than 5 characters.");
    EXPECT_EQ(answerer.title(), applicationTitle());
    // Asked of the dialog and not of the application, because the dialog is never shown here and
    // so holds no active focus.
    EXPECT_EQ(dialog.focusWidget(), timeout);
    EXPECT_EQ(timeout->selectedText(), "1234567");
    // DDX_Text stores the text before DDV_MaxChars looks at it, so the member holds the rejected
    // text. A caller must heed the false result and not rely on the old value.
    EXPECT_EQ(dialog.m_strTimeout, "1234567");
    EXPECT_EQ(dialog.m_nTimeout, 0) << "the entries after the failed check must not run";
}

TEST(Dialog, ModalRunEndsOnlyThroughEndDialog)
{
    const struct
    {
        const char* name;
        // Runs inside the modal loop, as a user's action would, and is handed the dialog that is
        // open.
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
             // A plain QDialog::exec() returns as soon as the dialog is hidden. DoModal must keep
             // running until the queued EndDialog supplies the 5.
             d.hide();
             QTimer::singleShot(0, &d, [&d] { d.EndDialog(5); });
         },
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog dialog(102);
        // Queued before DoModal, which does not return until the run ends; the shot fires once the
        // modal loop processes events.
        QTimer::singleShot(0, &dialog, [&] { c.act(dialog); });
        endAfterDeadline(dialog);
        EXPECT_EQ(dialog.DoModal(), c.result);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST(Dialog, EndedDuringInitialisationNeverShows)
{
    class EndingDialog : public Dialog
    {
    public:
        EndingDialog() : Dialog(102) {}
        int shows = 0;

    protected:
        bool OnInitDialog() override
        {
            Dialog::OnInitDialog();
            // Ends the run before its event loop starts. DoModal has to remember this, return 3
            // and skip showing the window, since otherwise it would flash up or wait for a second
            // end.
            EndDialog(3);
            return true;
        }
        void showEvent(QShowEvent* event) override
        {
            // Counted before the base class acts, so even a window that is shown and hidden again
            // at once is noticed.
            ++shows;
            Dialog::showEvent(event);
        }
    };
    EndingDialog dialog;
    endAfterDeadline(dialog);
    EXPECT_EQ(dialog.DoModal(), 3);
    EXPECT_EQ(dialog.shows, 0);
}

TEST(Dialog, EnterGoesToOnOKUnlessAPushButtonHasTheFocus)
{
    class CountingDialog : public Dialog
    {
    public:
        CountingDialog() : Dialog(102) {}
        int oks = 0;

    protected:
        // Does not call the base class, so the dialog stays open and Enter has no effect beyond
        // the count.
        void OnOK() override { ++oks; }
    };
    const struct
    {
        int focus;
        int oks;
        // Edit, check box and slider pass Enter on to OnOK. Push button 1006 takes it as a click,
        // and OnOK must then not run as well.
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
    class MenuDialog : public Dialog
    {
    public:
        MenuDialog() : Dialog(102)
        {
            systemMenu()->addSeparator();
            // The action's data is its command id: triggering it must arrive in OnSysCommand as
            // 16.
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
    ASSERT_EQ(actions.size(), 3);
    // Keeps the part before a tab, since menu texts can carry their shortcut after one:
    // "Close\tAlt+F4" would give "Close".
    EXPECT_EQ(actions[0]->text().section('\t', 0, 0), "Close");
    EXPECT_EQ(commandId(actions[0]), SC_CLOSE);

    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    // Hides the menu again after each gesture; left open, it would make the next gesture seem to
    // succeed.
    const auto opensMenu = [&](const std::function<void()>& gesture) {
        gesture();
        const bool shown = QTest::qWaitFor([&] { return menu->isVisible(); }, WaitMs);
        menu->hide();
        return shown;
    };
    // A point 5 pixels in from the bottom right corner. The assertion below makes sure no control
    // lies there, so the click reaches the dialog itself.
    const QPoint freeArea(dialog.width() - 5, dialog.height() - 5);
    ASSERT_EQ(dialog.childAt(freeArea), nullptr);
    // Sent to the window handle, not the widget: Qt derives the context-menu event from a right
    // click on the window's path, which a click sent straight to a widget bypasses.
    EXPECT_TRUE(opensMenu([&] { QTest::mouseClick(dialog.windowHandle(), Qt::RightButton, {}, freeArea); }));
    // The platform turns the context-menu key into this event for the focus widget; offscreen has no
    // keyboard of its own to do so. A check box does not take it, so it reaches the dialog.
    EXPECT_TRUE(opensMenu([&] {
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(), QPoint());
        QApplication::sendEvent(dialogItem(&dialog, 1010), &menuKey);
    }));

    // An added command is reported but leaves the dialog open; Close, triggered next, is reported
    // and then ends it.
    actions[2]->trigger();
    EXPECT_TRUE(dialog.isVisible());
    actions[0]->trigger();
    EXPECT_EQ(dialog.commands, (std::vector<unsigned>{16, SC_CLOSE}));
    EXPECT_FALSE(dialog.isVisible()) << "Close reaches OnCancel, which ends the dialog";
}

TEST(Dialog, FirstAppearsCentredInsideTheWorkArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Allows 2 pixels in total, since the centre of an odd and of an even size cannot match
    // exactly.
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 2; };

    Dialog owner(102);
    owner.show();
    EXPECT_TRUE(near(owner.frameGeometry().center(), area.center()));
    // It keeps its place when shown again, also after the user has moved it (as a window manager
    // moves it: not through QWidget::move).
    owner.windowHandle()->setPosition(owner.windowHandle()->position() + QPoint(10, 10));
    // The window system reports the new position later as an event, so the widget's geometry is
    // polled until it has left the centre.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !near(owner.frameGeometry().center(), area.center()); }, WaitMs));
    const QPoint placed = owner.pos();
    owner.hide();
    owner.show();
    EXPECT_EQ(owner.pos(), placed);

    const struct
    {
        const char* name;
        std::function<void()> arrange;
        // Receives the frame geometry of the second dialog, title bar included, after it has been
        // shown.
        std::function<bool(const QRect&)> placedWell;
    } cases[] = {
        {"over the owner", [&] { owner.show(); },
         [&](const QRect& about) { return near(about.center(), owner.frameGeometry().center()); }},
        {"owner hidden", [&] { owner.hide(); },
         [&](const QRect& about) { return near(about.center(), area.center()); }},
        {"owner at the corner",
         [&] {
             owner.show();
             // Leaves the owner mostly outside the work area. Centred over it, the second dialog
             // would stick out too, so it has to be moved back inside.
             owner.move(area.bottomRight() - QPoint(50, 50));
         },
         [&](const QRect& about) { return area.contains(about); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // A new dialog for each case, because the position is chosen on the first show and kept
        // afterwards. The owner is shared, so each case arranges it anew.
        Dialog about(129, &owner);
        about.show();
        EXPECT_TRUE(c.placedWell(about.frameGeometry()));
    }
}

TEST(Controls, SliderControlActsAsATrackbar)
{
    Dialog dialog(102);
    SliderControl slider;
    slider.attach(item<QSlider>(dialog, 1005));
    slider.attach(item<QSlider>(dialog, 1041));
    ASSERT_EQ(slider.widget(), dialogItem(&dialog, 1005)) << "binds once";

    slider.SetRange(1000, 60000, true);
    EXPECT_EQ(slider.widget()->minimum(), 1000);
    EXPECT_EQ(slider.widget()->maximum(), 60000);
    // A fifth of the range: (60000 - 1000) / 5 = 11800.
    EXPECT_EQ(slider.widget()->pageStep(), 11800);
    slider.SetTicFreq(1000);
    EXPECT_EQ(slider.widget()->tickInterval(), 1000);
    EXPECT_TRUE(slider.SetTic(1000));
    // One above the maximum, so it is refused and must not turn up in tics() below.
    EXPECT_FALSE(slider.SetTic(60001));
    EXPECT_EQ(slider.tics(), std::vector<int>{1000});
    // Pairs of requested and resulting position: 70000 is cut to the maximum and 5 is raised to
    // the minimum.
    const std::pair<int, int> positions[] = {{12345, 12345}, {70000, 60000}, {5, 1000}};
    for (const auto& [set, got] : positions) {
        slider.SetPos(set);
        EXPECT_EQ(slider.GetPos(), got);
    }
}

TEST(Controls, ButtonControlMapsStatesAsACheckBox)
{
    Dialog dialog(102);
    ButtonControl button;
    QCheckBox* box = item<QCheckBox>(dialog, 1010);
    button.attach(box);
    const struct
    {
        int set;
        int got;
        Qt::CheckState shown;
    } twoState[] = {{BST_CHECKED, BST_CHECKED, Qt::Checked},
                    {BST_UNCHECKED, BST_UNCHECKED, Qt::Unchecked},
                    {BST_INDETERMINATE, BST_CHECKED, Qt::Checked},
                    {-1, BST_CHECKED, Qt::Checked}};
    for (const auto& c : twoState) {
        SCOPED_TRACE(c.set);
        // Starts each case from unchecked, so that a SetCheck that did nothing could not pass on
        // the state left by the case before.
        button.SetCheck(BST_UNCHECKED);
        button.SetCheck(c.set);
        EXPECT_EQ(button.GetCheck(), c.got);
        EXPECT_EQ(box->checkState(), c.shown);
    }
    box->setTristate(true);
    button.SetCheck(BST_INDETERMINATE);
    EXPECT_EQ(button.GetCheck(), BST_INDETERMINATE);
    EXPECT_EQ(box->checkState(), Qt::PartiallyChecked);
}

TEST(Controls, ButtonStateIsReadableFromAnotherThread)
{
    Dialog dialog(102);
    ButtonControl button;
    dialog.show();
    QCheckBox* box = item<QCheckBox>(dialog, 1037);
    box->setChecked(true);
    button.attach(box);
    EXPECT_EQ(button.GetCheck(), BST_CHECKED) << "the mirror starts from the box's state";
    // Changed through the box and not the wrapper, so the mirror must follow the widget's own
    // signals.
    box->setChecked(false);

    std::atomic<bool> stop{false};
    std::atomic<int> last{-1};
    std::atomic<bool> strange{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const int check = button.GetCheck();
            // Once true it stays true, so a single bad value among all the reads is still known
            // after the join.
            strange = strange || (check != BST_UNCHECKED && check != BST_CHECKED);
            last = check;
        }
    });
    // An EXPECT and not an ASSERT: returning early would destroy a joinable std::thread, which
    // terminates the program.
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() != -1; }, 5s)) << "the reader runs";
    for (int i = 0; i < 200; ++i) {
        if (i % 2)
            button.SetCheck(i % 4 == 1 ? BST_CHECKED : BST_UNCHECKED);
        else
            QTest::mouseClick(box, Qt::LeftButton);
    }
    const bool checked = box->isChecked();
    const int expected = checked ? BST_CHECKED : BST_UNCHECKED;
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() == expected; }, 5s));
    QTest::mouseClick(box, Qt::LeftButton); // the user's click reaches the reader too
    // BST_UNCHECKED is 0 and BST_CHECKED is 1, so 1 - expected is the opposite state.
    EXPECT_TRUE(testsupport::waitUntil([&] { return last.load() == 1 - expected; }, 5s));
    stop = true;
    reader.join();
    EXPECT_FALSE(strange.load());
}

TEST(Resources, TrayIconsAreDrawnAsDescribed)
{
    const QRgb grey = qRgb(0x80, 0x80, 0x80);
    const QRgb red = qRgb(0xFF, 0, 0);
    const QList<QRgb> palette = {qRgb(0, 0, 0), grey, qRgb(0xC0, 0xC0, 0xC0), red, qRgb(0xFF, 0xFF, 0xFF)};
    const struct
    {
        unsigned id;
        bool head;
        std::optional<QRgb> background; // none: transparent
    } icons[] = {{143, true, std::nullopt}, {144, true, red}, {149, false, std::nullopt}};
    for (const auto& c : icons) {
        SCOPED_TRACE(c.id);
        // ARGB32 stores colours without premultiplied alpha, so pixels can be compared directly
        // with qRgb values.
        const QImage icon = loadIcon(nullptr, c.id).convertToFormat(QImage::Format_ARGB32);
        // Fatal, because the fixed coordinates read below need the full 32 by 32 pixels.
        ASSERT_EQ(icon.size(), QSize(32, 32));
        int opaque = 0;
        int offPalette = 0;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                const QRgb pixel = icon.pixel(x, y);
                opaque += qAlpha(pixel) == 255;
                // Counts opaque pixels of a foreign colour and all half-transparent ones. Alpha
                // 255 is looked up in the palette, alpha 128 counts as 1 and alpha 0 as none, so
                // antialiased edges fail the test.
                offPalette += qAlpha(pixel) == 255 ? !palette.contains(pixel) : qAlpha(pixel) != 0;
            }
        }
        EXPECT_EQ(offPalette, 0);
        if (c.background)
            EXPECT_EQ(icon.pixel(0, 0), *c.background);
        else
            EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
        if (c.head) {
            EXPECT_EQ(icon.pixel(16, 6), grey);
            EXPECT_EQ(icon.pixel(16, 19), red) << "the mouth";
            EXPECT_GT(opaque, 0);
        } else {
            // The icon without a head must be fully transparent: no opaque pixels here, and no
            // half-transparent ones by the offPalette check above.
            EXPECT_EQ(opaque, 0);
        }
    }
}
