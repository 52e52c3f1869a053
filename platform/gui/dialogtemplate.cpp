// SPDX-License-Identifier: MIT

#include "platform/gui/dialogtemplate.h"

#include "platform/gui/controls.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// Turns a numbered JSON dialog resource into widgets in two steps. loadDialogTemplate copies it
// into a plain DialogTemplate, with rectangles still in dialog units and styles as names.
// buildFromTemplate then sets up the window, creates a child for each known control kind and
// converts the units to pixels. The font comes before any size, because dialogBaseUnits measures
// it and mapDialogRect scales by the result. A control's id becomes its object name, by which
// dialogItem finds it afterwards. Missing rectangle values read as 0.
QRect readRect(const QJsonObject& object)
{
    return QRect(object.value(QStringLiteral("x")).toInt(), object.value(QStringLiteral("y")).toInt(),
                 object.value(QStringLiteral("w")).toInt(), object.value(QStringLiteral("h")).toInt());
}

QStringList readStyles(const QJsonObject& object)
{
    QStringList styles;
    // A missing "styles" key gives an empty array, and so a control or dialog with every style
    // off.
    for (const QJsonValue style : object.value(QStringLiteral("styles")).toArray())
        styles.append(style.toString());
    return styles;
}

// MulDiv's rounding, for the non-negative values of a template; a huge value would overflow, so it stops
// at the largest size a widget can have, where a rectangle's own sums stay in range too.
int scale(int value, int numerator, int denominator)
{
    // Half the denominator is added before dividing, so halves round up: 50 * 7 / 4 is 87.5, and
    // (350 + 2) / 4 gives 88. The product is formed in 64 bits because it can exceed an int.
    const std::int64_t scaled = (std::int64_t{value} * numerator + denominator / 2) / denominator;
    return static_cast<int>(std::clamp<std::int64_t>(scaled, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

QWidget* createEdit(const ControlTemplate& control, QWidget* parent)
{
    auto* edit = new QLineEdit(control.caption, parent);
    edit->setAlignment(control.hasStyle("ES_CENTER") ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    // Either style gives the same Qt frame; the two borders are not told apart.
    edit->setFrame(control.hasStyle("WS_BORDER") || control.hasStyle("WS_EX_CLIENTEDGE"));
    new EditFilter(control.hasStyle("ES_NUMBER"), edit);
    return edit;
}

QWidget* createTrackbar(const ControlTemplate& control, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    // A new trackbar's range, page and tick frequency.
    slider->setRange(0, 100);
    slider->setPageStep(20);
    if (control.hasStyle("TBS_AUTOTICKS")) {
        slider->setTickPosition(control.hasStyle("TBS_TOP") ? QSlider::TicksAbove : QSlider::TicksBelow);
        // One tick for each value, 101 of them over the range set above. Left at 0, the interval
        // would be chosen by Qt from the slider's steps.
        slider->setTickInterval(1);
    }
    return slider;
}

QWidget* createPushButton(const ControlTemplate& control, QWidget* parent)
{
    auto* button = new QPushButton(control.caption, parent);
    // Not auto-default, or QDialog would make the first push button the default one, as Windows does not.
    button->setAutoDefault(false);
    // Dialog::keyPressEvent handles plain Enter itself, so in such a dialog this flag gives the
    // button its default look but does not decide what Enter does.
    button->setDefault(control.hasStyle("BS_DEFPUSHBUTTON"));
    return button;
}

QWidget* createStatic(const ControlTemplate& control, QWidget* parent)
{
    // Tested first, so a frame style wins over SS_ICON and over any caption.
    if (control.hasStyle("SS_BLACKFRAME")) {
        auto* frame = new QFrame(parent);
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
        frame->setLineWidth(1);
        // A plain frame is drawn in the WindowText colour, so that colour is overridden to keep
        // the box black under any theme.
        QPalette palette = frame->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        frame->setPalette(palette);
        return frame;
    }
    auto* label = new QLabel(parent);
    if (control.hasStyle("SS_ICON")) {
        // An absent icon leaves the static empty.
        if (const QImage icon = loadIcon(nullptr, control.icon); !icon.isNull())
            label->setPixmap(QPixmap::fromImage(icon));
        return label;
    }
    // QLabel would otherwise guess the format and could take a caption with angle brackets for
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(control.caption);
    // For a text static this style means one line centred vertically; it also turns off word wrap
    // below.
    const bool centreVertically = control.hasStyle("SS_CENTERIMAGE");
    label->setAlignment((control.hasStyle("SS_CENTER") ? Qt::AlignHCenter : Qt::AlignLeft) |
                        (centreVertically ? Qt::AlignVCenter : Qt::AlignTop));
    // Text statics wrap at word breaks unless they centre one line vertically.
    label->setWordWrap(!centreVertically);
    return label;
}

// Kinds are matched exactly, and null stands for an unknown one, which buildFromTemplate reports
// and skips. A new kind needs its branch here, and a focus rule there if it should not take the
// focus by click.
QWidget* createControl(const ControlTemplate& control, QWidget* parent)
{
    if (control.kind == u"edit")
        return createEdit(control, parent);
    if (control.kind == u"trackbar")
        return createTrackbar(control, parent);
    if (control.kind == u"pushbutton")
        return createPushButton(control, parent);
    if (control.kind == u"checkbox")
        return new QCheckBox(control.caption, parent);
    if (control.kind == u"static")
        return createStatic(control, parent);
    return nullptr;
}

// CustomizeWindowHint drops Qt's default title bar buttons, so every wanted part of the frame has
// to be named.
Qt::WindowFlags windowFlags(const DialogTemplate& dialogTemplate)
{
    // A fixed frame with a caption and no minimize or maximize box; a close box only with a system menu.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (dialogTemplate.hasStyle("WS_SYSMENU"))
        flags |= Qt::WindowCloseButtonHint;
    if (dialogTemplate.hasStyle("DS_SYSMODAL"))
        flags |= Qt::WindowStaysOnTopHint;
    return flags;
}

} // namespace

// Compares whole names, case included: a style misspelt in the resource or in the caller simply
// reads as off.
bool ControlTemplate::hasStyle(const char* name) const
{
    return styles.contains(QLatin1String(name));
}

bool DialogTemplate::hasStyle(const char* name) const
{
    return styles.contains(QLatin1String(name));
}

DialogTemplate loadDialogTemplate(const Module* module, unsigned id)
{
    const QJsonObject resource = loadJsonResource(module, QStringLiteral("dialogs"), id);
    // Held in a variable because constData() points into it for each resourceText call below.
    const QByteArray context = "dialog " + QByteArray::number(id);
    DialogTemplate result;
    result.caption = resourceText(context.constData(), resource.value(QStringLiteral("caption")).toString());
    result.rect = readRect(resource);
    const QJsonObject font = resource.value(QStringLiteral("font")).toObject();
    result.fontFace = font.value(QStringLiteral("face")).toString();
    // The member's present value serves as the fallback, so a key missing from the resource keeps
    // the default that DialogTemplate gives it.
    result.fontPoints = font.value(QStringLiteral("points")).toInt(result.fontPoints);
    result.fontWeight = font.value(QStringLiteral("weight")).toInt(result.fontWeight);
    result.fontItalic = font.value(QStringLiteral("italic")).toBool();
    result.styles = readStyles(resource);
    // The order of the array matters and is kept: it becomes the tab order and the order in which
    // the widgets are created.
    for (const QJsonValue value : resource.value(QStringLiteral("controls")).toArray()) {
        const QJsonObject object = value.toObject();
        ControlTemplate control;
        // -1 marks a control without an id of its own, as is usual for statics; it gets no object
        // name and cannot be looked up.
        control.id = object.value(QStringLiteral("id")).toInt(-1);
        control.kind = object.value(QStringLiteral("kind")).toString();
        control.caption =
            resourceText(context.constData(), object.value(QStringLiteral("caption")).toString());
        control.rect = readRect(object);
        control.styles = readStyles(object);
        control.icon = unsigned(object.value(QStringLiteral("icon")).toInt());
        result.controls.push_back(control);
    }
    return result;
}

QFont dialogFont(const DialogTemplate& dialogTemplate)
{
    // A Windows alias rather than a real font, so a fixed face takes its place. The prefix test
    // also catches "MS Shell Dlg 2".
    const bool shellFont = dialogTemplate.fontFace.startsWith(QLatin1String("MS Shell Dlg"));
    return QFont(shellFont ? QStringLiteral("DejaVu Sans") : dialogTemplate.fontFace,
                 dialogTemplate.fontPoints, dialogTemplate.fontWeight, dialogTemplate.fontItalic);
}

QSize dialogBaseUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int width =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The average letter width, rounded, in whole numbers: 52 letters measuring 390 pixels give
    // 390 / 26 = 15, and (15 + 1) / 2 = 8 for a true average of 7.5.
    return QSize((width / 26 + 1) / 2, metrics.height());
}

// Horizontal units are quarters of the base width and vertical units eighths of the base height:
// with a height of 16, 14 units become (14 * 16 + 4) / 8 = 28 pixels. Position and size are
// rounded separately, so touching controls can end up a pixel apart or overlapping.
QRect mapDialogRect(const QRect& rect, const QSize& baseUnits)
{
    return QRect(scale(rect.x(), baseUnits.width(), 4), scale(rect.y(), baseUnits.height(), 8),
                 scale(rect.width(), baseUnits.width(), 4), scale(rect.height(), baseUnits.height(), 8));
}

void buildFromTemplate(QWidget* dialog, const DialogTemplate& dialogTemplate)
{
    dialog->setWindowFlags(windowFlags(dialogTemplate));
    dialog->setWindowTitle(dialogTemplate.caption);
    dialog->setFont(dialogFont(dialogTemplate));
    const QSize baseUnits = dialogBaseUnits(dialog->font());
    // Only the size of the template's rectangle is used; its position is left to whoever shows the
    // window. The size is that of the area inside the window frame.
    dialog->setFixedSize(mapDialogRect(dialogTemplate.rect, baseUnits).size());

    QWidget* previousTabStop = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = createControl(control, dialog);
        // The rest of the dialog is still built. dialogItem returns null for the control left out,
        // so code that uses its id must expect that.
        if (!widget) {
            qWarning("Dialog template: unknown control kind \"%s\"", qPrintable(control.kind));
            continue;
        }
        if (control.id != -1)
            widget->setObjectName(QString::number(control.id));
        widget->setGeometry(mapDialogRect(control.rect, baseUnits));
        // setTabOrder links two widgets at a time, so each tab stop is tied to the one before it:
        // A to B, then B to C. Controls without the style are not linked and leave the chain
        // unbroken.
        if (control.hasStyle("WS_TABSTOP")) {
            widget->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop)
                QWidget::setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        } else {
            // Without WS_TABSTOP a control is passed over by Tab but still takes the focus when
            // clicked; a static never takes it.
            widget->setFocusPolicy(control.kind == u"static" ? Qt::NoFocus : Qt::ClickFocus);
        }
    }
}

QWidget* dialogItem(const QWidget* dialog, int id)
{
    // Direct children only, so that a widget inside a control that happens to have the same name
    // is not returned. Null when the dialog has no such id.
    return dialog->findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

} // namespace platform
