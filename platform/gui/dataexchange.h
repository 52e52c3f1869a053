// SPDX-License-Identifier: MIT

#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>

namespace platform {

class ButtonControl;
class SliderControl;
class WidgetSubclass;

// One run of a dialog's data exchange, in one direction: loading the controls from the members
// (m_bSaveAndValidate false) or saving the controls into the members and checking them (true).
// A failed check ends the run: the entries after it exchange nothing.
class CDataExchange
{
public:
    CDataExchange(QWidget* pDlgWnd, bool bSaveAndValidate);

    // The control with that id, which a following check and Fail refer to; null once the run has
    // failed or when the dialog has no such control.
    QWidget* PrepareCtrl(int id);
    // Marks the run failed and puts the focus on the last control (its text selected, for an edit).
    // The check that fails has told the user why.
    void Fail();
    bool failed() const { return m_failed; }
    QWidget* lastControl() const { return m_lastControl; }

    const bool m_bSaveAndValidate;
    QWidget* const m_pDlgWnd;

private:
    QPointer<QWidget> m_lastControl;
    bool m_failed = false;
};

// The member takes over the control the first time; afterwards nothing happens.
void DDX_Control(CDataExchange* pDX, int id, WidgetSubclass& control);
void DDX_Control(CDataExchange* pDX, int id, SliderControl& control);
void DDX_Control(CDataExchange* pDX, int id, ButtonControl& control);

// The text of an edit, a static, or a button. Loading sets it only when it differs from the text
// shown, so an edit reports a change only for a new text.
void DDX_Text(CDataExchange* pDX, int id, QString& value);

// The position of a trackbar; the atomic form for a member another thread reads.
void DDX_Slider(CDataExchange* pDX, int id, int& value);
void DDX_Slider(CDataExchange* pDX, int id, std::atomic<std::int32_t>& value);

// For the edit of the DDX_Text just before: loading limits what the user can type to nChars
// characters; saving fails, with a message box, when value is longer.
void DDV_MaxChars(CDataExchange* pDX, const QString& value, int nChars);

} // namespace platform
