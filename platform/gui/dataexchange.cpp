// SPDX-License-Identifier: MIT

#include "platform/gui/dataexchange.h"

#include "platform/gui/controls.h"
#include "platform/gui/dialogtemplate.h"
#include "platform/gui/messagebox.h"
#include "platform/gui/texts.h"
#include "platform/gui/widgetsubclass.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>

namespace platform {

CDataExchange::CDataExchange(QWidget* pDlgWnd, bool bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
{
}

QWidget* CDataExchange::PrepareCtrl(int id)
{
    // After a failure each exchange gets null and does nothing, and m_lastControl stays on the
    // control that failed.
    if (m_failed)
        return nullptr;
    QWidget* control = dialogItem(m_pDlgWnd, id);
    if (!control)
        qWarning("Data exchange: the dialog has no control %d", id);
    // Stored even when null, so a later Fail does not put the focus on an earlier, unrelated
    // control.
    m_lastControl = control;
    return control;
}

void CDataExchange::Fail()
{
    m_failed = true;
    if (!m_lastControl)
        return;
    m_lastControl->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(m_lastControl.data()))
        edit->selectAll();
}

void DDX_Control(CDataExchange* pDX, int id, WidgetSubclass& control)
{
    // PrepareCtrl runs even when the member is attached already, so the control still becomes the
    // last one.
    if (QWidget* widget = pDX->PrepareCtrl(id); widget && !control.widget())
        control.attach(widget);
}

void DDX_Control(CDataExchange* pDX, int id, SliderControl& control)
{
    // The cast gives null for a missing control and for one of another kind; the member then stays
    // unattached.
    if (auto* slider = qobject_cast<QSlider*>(pDX->PrepareCtrl(id)))
        control.attach(slider);
}

void DDX_Control(CDataExchange* pDX, int id, ButtonControl& control)
{
    if (auto* box = qobject_cast<QCheckBox*>(pDX->PrepareCtrl(id)))
        control.attach(box);
}

void DDX_Text(CDataExchange* pDX, int id, QString& value)
{
    QWidget* control = pDX->PrepareCtrl(id);
    // Generic because the three widget classes have text and setText but no common base that
    // declares them.
    auto exchange = [&](auto* widget) {
        if (pDX->m_bSaveAndValidate)
            value = widget->text();
        else if (widget->text() != value)
            widget->setText(value);
    };
    // With no control, or one of another kind, value keeps what it had.
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        exchange(edit);
    else if (auto* label = qobject_cast<QLabel*>(control))
        exchange(label);
    else if (auto* button = qobject_cast<QAbstractButton*>(control))
        exchange(button);
}

void DDX_Slider(CDataExchange* pDX, int id, int& value)
{
    auto* slider = qobject_cast<QSlider*>(pDX->PrepareCtrl(id));
    if (!slider)
        return;
    if (pDX->m_bSaveAndValidate)
        value = slider->value();
    else
        slider->setValue(value);
}

void DDX_Slider(CDataExchange* pDX, int id, std::atomic<std::int32_t>& value)
{
    // The copy is stored back in both directions, even when nothing was exchanged, so other
    // threads should only read value.
    int position = value;
    DDX_Slider(pDX, id, position);
    value = position;
}

void DDV_MaxChars(CDataExchange* pDX, const QString& value, int nChars)
{
    // After a failure value may not have been saved from its control, so checking it could report
    // a second error for an old text.
    if (pDX->failed())
        return;
    if (!pDX->m_bSaveAndValidate) {
        auto* edit = qobject_cast<QLineEdit*>(pDX->lastControl());
        // An edit without a filter gets no limit while typing; the check on saving still applies.
        if (EditFilter* filter = edit ? EditFilter::of(edit) : nullptr)
            filter->setLimit(nChars);
    } else if (value.size() > nChars) {
        // With nChars 8, eight characters pass and nine end here. QString counts UTF-16 units, so
        // an emoji usually counts as two or more.
        messageBox(text::translated(text::TooManyCharacters, nChars));
        pDX->Fail();
    }
}

} // namespace platform
