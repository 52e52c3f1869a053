// SPDX-License-Identifier: MIT

#include "platform/gui/dialog.h"
#include "platform/gui/dialogtemplate.h"
#include "source/resourceids.h"
#include "tests/support/qtprinters.h"
#include "tests/support/templatedialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QScopeGuard>
#include <QSlider>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <limits>

#include <ostream>
#include <utility>
#include <vector>

using namespace platform;

// Readable failures for the rectangles compared below.
void PrintTo(const QRect& rect, std::ostream* out)
{
    *out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace {

// What a control is expected to be, as kindMismatch() tells it from the widget's class and look.
// Text and Icon are both QLabel and differ in whether there is a text; Frame is a QFrame that is
// no label.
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

// One expected control. Rows are matched to widgets by position, so a table must keep the
// template's creation order; the rectangle is in dialog units and becomes pixels only once the
// font is known.
struct ControlRow
{
    int id; // -1: no id
    Kind kind;
    QString caption;
    QRect units;
};

// Lists the controls of dialog 102 in creation order: single rows first, then IN1 to IN16, the
// frame, and OUT1 to OUT8. A row in the wrong place fails even if its content is right.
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
    // Two lines of eight columns, 34 units apart. For i = 9 the row is id 1022, "IN10", at x =
    // xs[1] = 41 and y = 155.
    const int xs[] = {7, 41, 75, 109, 143, 177, 211, 245};
    for (int i = 0; i < 16; ++i)
        rows.push_back({1013 + i,
                        Kind::Text,
                        QStringLiteral("IN%1").arg(i + 1),
                        {xs[i % 8], i < 8 ? 138 : 155, 14, 12}});
    rows.push_back({1038, Kind::Frame, {}, {7, 206, 251, 81}});
    // Ids and places are listed one by one since they follow no step: OUT1 is 1044 but OUT2 is
    // 1039, and the last two sit one unit higher than their neighbours.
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

// Three of these rows have no id, so their position in the list is the only thing that ties them
// to a widget.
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
    // Only direct children: widgets that a control creates inside itself would shift the positions
    // that the rows are compared by.
    for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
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
    // Adding 26, half of 52, rounds the average letter width to the nearest pixel: 390 pixels for
    // the 52 letters is 7.5 each, and 416 / 52 gives 8.
    return QSize((letters + 26) / 52, metrics.height());
}

// Converts on its own, without calling the platform's mapDialogRect(), so that an error there
// cannot hide in the expected values. Position and size are scaled separately, which is why the
// right edge may differ by a pixel from a scaled right edge.
QRect toPixels(const QRect& units, const QSize& base)
{
    const auto scale = [](int value, int numerator, int denominator) {
        // Rounds to nearest, halves up, for values that are not negative. With a base width of 7,
        // 34 units give (238 + 2) / 4 = 60, where plain division would give 59.
        return (value * numerator + denominator / 2) / denominator;
    };
    return QRect(scale(units.x(), base.width(), 4), scale(units.y(), base.height(), 8),
                 scale(units.width(), base.width(), 4), scale(units.height(), base.height(), 8));
}

// Returns an empty string on a match and otherwise the widget's class name, so that a failed
// comparison prints what was found instead.
QString kindMismatch(const QWidget* widget, Kind kind)
{
    // A cast gives null for another class, so each test below checks its pointer before using it.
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
        matches = qobject_cast<const QPushButton*>(widget);
        break;
    case Kind::CheckBox:
        matches = qobject_cast<const QCheckBox*>(widget);
        break;
    case Kind::Text:
        // The text must not be empty, or an icon's label would pass as a text.
        matches = label && !label->text().isEmpty();
        break;
    case Kind::Frame: {
        const auto* frame = qobject_cast<const QFrame*>(widget);
        // QLabel derives from QFrame, so labels have to be ruled out explicitly.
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

// Sliders and frames have no caption and give an empty string, which equals the empty caption in
// their rows.
QString captionOf(const QWidget* widget)
{
    if (const auto* label = qobject_cast<const QLabel*>(widget))
        return label->text();
    // QAbstractButton covers push buttons and check boxes alike.
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
        return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget))
        return edit->text();
    return {};
}

// Compares a dialog's controls with the rows one by one, taking the pixel size of a unit from the
// dialog's own font. A wrong count ends this function only; the calling test goes on.
void expectControls(const Dialog& dialog, const std::vector<ControlRow>& rows)
{
    const QSize base = measuredBaseUnits(dialog);
    const std::vector<QWidget*> controls = controlsOf(dialog);
    // Checked first, because the loop indexes both lists with the same i.
    ASSERT_EQ(controls.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const ControlRow& row = rows[i];
        const QWidget* widget = controls[i];
        SCOPED_TRACE(QStringLiteral("control %1 (%2)").arg(i).arg(row.id).toStdString());
        // The id is kept as the widget's object name; a control without an id must have none.
        EXPECT_EQ(widget->objectName(), row.id == -1 ? QString() : QString::number(row.id));
        if (row.id != -1) {
            // The lookup by id must find this very widget, so an id used twice would fail for one
            // of the two.
            EXPECT_EQ(dialogItem(&dialog, row.id), widget);
        }
        EXPECT_EQ(kindMismatch(widget, row.kind), QString());
        EXPECT_EQ(captionOf(widget), row.caption);
        EXPECT_EQ(widget->geometry(), toPixels(row.units, base));
        // Asks isHidden() because the dialog itself is never shown here, and isVisible() would be
        // false for all its controls.
        EXPECT_FALSE(widget->isHidden());
    }
}

// The room a control's text has, for the style in use.
QSize textRoom(const QWidget* widget)
{
    const QStyle* style = widget->style();
    if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
        QStyleOptionButton option;
        option.initFrom(box);
        // initFrom() copies the widget's rectangle, state and font but not its text.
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
        // initFrom() leaves the line width at 0, and the style would then not take the frame off
        // the room.
        option.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit);
        // QLineEdit keeps 2 pixels on each side of its text inside the contents.
        return style->subElementRect(QStyle::SE_LineEditContents, &option, edit).size() - QSize(4, 0);
    }
    return widget->contentsRect().size();
}

using testsupport::ExchangeDialog;
using testsupport::item;

} // namespace

TEST(DialogTemplate, MainWindowHasEveryControlInPlace)
{
    Dialog dialog(102);
    // The font comes first: every size below is derived from it, so a substituted font would
    // explain the failures that follow.
    EXPECT_EQ(QFontInfo(dialog.font()).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_EQ(dialog.font().pointSize(), 8);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Tolvane"));
    EXPECT_EQ(dialog.accessibleName(), QStringLiteral("Tolvane"));
    const QSize client = toPixels(QRect(0, 0, 265, 296), measuredBaseUnits(dialog)).size();
    EXPECT_EQ(dialog.size(), client);
    // Equal minimum and maximum sizes keep the user from resizing the window.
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
    // Without a close box there is no system menu either, so callers must expect null here.
    EXPECT_EQ(dialog.systemMenu(), nullptr);
    expectControls(dialog, AboutBoxControls);
    // Unlike dialog 102, where no button is the default one, this one marks OK.
    EXPECT_TRUE(item<QPushButton>(dialog, IDOK)->isDefault());
}

TEST(DialogTemplate, EveryTextFitsItsControlInEveryLanguage)
{
    // The captions, and the longest texts the program puts there later, as it makes them.
    const auto withMs = [](unsigned format, int value) {
        return loadString(nullptr, format).arg(value) + QStringLiteral("ms");
    };
    // The templates are translated as they load: a caption of each shows it.
    const struct
    {
        QString language;
        QString startOnLaunch;
        QString aboutTitle;
    } languages[] = {
        {"", "Стартовать при запуске", "About Tolvane"},
        {"en", "Start on launch", "About Tolvane"},
        {"ru", "Стартовать при запуске", "О программе Tolvane"},
    };
    for (const auto& [language, startOnLaunch, aboutTitle] : languages) {
        SCOPED_TRACE(language.isEmpty() ? "untranslated" : language.toStdString());
        // Lives for one round only, so each language starts without the one before.
        QTranslator translator;
        if (!language.isEmpty()) {
            ASSERT_TRUE(translator.load(QStringLiteral(":/res/translations/tolvane_%1.qm").arg(language)));
            QCoreApplication::installTranslator(&translator);
        }
        // Declared after the translator and therefore run before it is destroyed, also when an
        // assertion leaves the test early. In the untranslated round nothing was installed and the
        // removal has no effect.
        const auto removed = qScopeGuard([&] { QCoreApplication::removeTranslator(&translator); });
        // Built inside the loop, with the translator already installed, so the strings are loaded
        // under the language being tested. The numbers are the long cases: five and six digits for
        // the periods, and 255 for each of the four parts of the serial number.
        const struct
        {
            unsigned dialog;
            int id;
            QString text;
        } laterTexts[] = {
            {102, 1002, "60000"},
            {102, 1043, "600000"},
            {102, 1007, withMs(IDS_TIMEOUT_LABEL, 60000)},
            {102, 1042, withMs(IDS_POWERUP_LABEL, 600000)},
            {129, 1012, loadString(nullptr, IDS_SERIAL).arg(255).arg(255).arg(255).arg(255)},
        };
        for (unsigned id : {102u, 129u}) {
            // Created after the translator is installed, since captions are translated while the
            // template loads.
            Dialog dialog(id);
            const QFontMetrics metrics(dialog.font());
            std::vector<std::pair<QWidget*, QString>> texts;
            // Empty captions are skipped: the edits hold nothing yet, and their longest texts come
            // from the table above.
            for (QWidget* control : controlsOf(dialog))
                if (!captionOf(control).isEmpty())
                    texts.emplace_back(control, captionOf(control));
            for (const auto& later : laterTexts)
                if (later.dialog == id)
                    texts.emplace_back(dialogItem(&dialog, later.id), later.text);
            for (const auto& [control, text] : texts) {
                SCOPED_TRACE(text.toStdString());
                const QSize room = textRoom(control);
                // Measured as a single line, so a text that would fit only by wrapping counts as
                // too wide.
                EXPECT_LE(metrics.horizontalAdvance(text), room.width());
                EXPECT_LE(metrics.height(), room.height());
            }
            if (id == 102)
                EXPECT_EQ(item<QCheckBox>(dialog, 1010)->text(), startOnLaunch);
            else
                EXPECT_EQ(dialog.windowTitle(), aboutTitle);
        }
    }
    // textRoom() covers only the part beside a check box's indicator, so the indicator's own
    // height is compared separately, on one of the low OUT boxes.
    Dialog dialog(102);
    const QCheckBox* box = item<QCheckBox>(dialog, 1044);
    EXPECT_LE(box->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, box), box->height());
}

TEST(DialogTemplate, HugeDialogUnitsClampInsteadOfOverflowing)
{
    // With a base width of 8, Max / 4 units times 8 is about twice the largest int, so the product
    // overflows unless it is computed in a wider type. Even after the division by 4 the result is
    // about 1.07 billion, far above QWIDGETSIZE_MAX. The height stays in range and is not clamped:
    // 1 * 16 / 8 = 2.
    constexpr int Max = std::numeric_limits<int>::max();
    const QRect pixels = platform::mapDialogRect(QRect(Max / 4, 0, Max / 2, 1), QSize(8, 16));
    EXPECT_EQ(pixels.x(), QWIDGETSIZE_MAX);
    EXPECT_EQ(pixels.width(), QWIDGETSIZE_MAX);
    EXPECT_EQ(pixels.height(), 2);
}

TEST(DialogTemplate, TabVisitsTheTabStopsInTableOrder)
{
    Dialog dialog(102);
    dialog.show();
    // Qt has a focus widget only while one of its windows is active; before that, focusWidget()
    // below would be null.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    item<QWidget>(dialog, 1002)->setFocus(Qt::TabFocusReason);
    // The order is that of the control table, not of the places on screen. Texts and the frame are
    // passed over, and the closing 1002 shows that Tab wraps from the last stop to the first.
    const std::vector<int> expected = {1002, 1005, 1006, 1043, 1041, 1040, 1010, 1011, 1037,
                                       1044, 1039, 1045, 1046, 1047, 1048, 1049, 1050, 1002};
    std::vector<int> visited = {QApplication::focusWidget()->objectName().toInt()};
    for (size_t i = 1; i < expected.size(); ++i) {
        // The key goes to whichever widget has the focus now, so one wrong step changes all that
        // follow.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toInt());
    }
    EXPECT_EQ(visited, expected);
}

TEST(DialogTemplate, EditsTakeDigitsOnlyUpToTheExchangedLimit)
{
    // The same keys are typed twice, before and after the limit exists. For 1002 the letter is
    // dropped, leaving nine digits, and later the first five of them; for 1043 the limit is six.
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
    for (const auto& c : cases) {
        QLineEdit* edit = item<QLineEdit>(dialog, c.id);
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text(), c.before);
    }
    // With empty members, OnInitDialog clears the digits of the first round while it sets the
    // limits. Left over, they would already fill the edits, and the second typing would show
    // nothing.
    dialog.m_strTimeout.clear();
    dialog.m_strPowerUp.clear();
    dialog.OnInitDialog();
    for (const auto& c : cases) {
        QLineEdit* edit = item<QLineEdit>(dialog, c.id);
        EXPECT_TRUE(edit->text().isEmpty());
        QTest::keyClicks(edit, c.typed);
        EXPECT_EQ(edit->text(), c.after);
    }
}
