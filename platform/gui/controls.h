// SPDX-License-Identifier: MIT

#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QSlider>
#include <QValidator>

#include <atomic>
#include <functional>
#include <limits>
#include <vector>

class QLineEdit;

namespace platform {

// What an edit takes from typing and pasting: digits only (ES_NUMBER) and at most a number of
// characters (EM_LIMITTEXT). As on Windows the limit holds for the user only: a text the program sets
// shows whole, and the data exchange reports it when it is saved.
class EditFilter : public QValidator
{
    Q_OBJECT

public:
    EditFilter(bool digitsOnly, QLineEdit* edit);

    // The filter of a template's edit; null for any other edit.
    static EditFilter* of(const QLineEdit* edit);

    void setLimit(int characters) { m_limit = characters; }
    State validate(QString& input, int& position) const override;

private:
    bool m_digitsOnly;
    int m_limit = std::numeric_limits<int>::max();
};

// CSliderCtrl over a template's trackbar. GUI thread only.
class SliderControl
{
public:
    // Binds the control once; later calls do nothing.
    void attach(QSlider* slider);
    QSlider* widget() const { return m_slider; }

    // Qt repaints on its own, so the redraw flag changes nothing.
    void SetRange(int nMin, int nMax, bool bRedraw = false);
    // QSlider draws ticks only at a fixed interval, so single tics are kept here and not drawn; a tic
    // outside the range is refused, as the trackbar refuses it.
    bool SetTic(int nTic);
    const std::vector<int>& tics() const { return m_tics; }
    void SetTicFreq(int nFreq);
    // What an arrow key or a wheel notch moves (1 at first), and what a page key moves; each returns the
    // size before.
    int SetLineSize(int nSize);
    int SetPageSize(int nSize);
    void SetPos(int nPos);
    int GetPos() const;

private:
    QPointer<QSlider> m_slider;
    std::vector<int> m_tics;
};

// The trackbar's notices to its window: NM_CUSTOMDRAW for every paint, NM_RELEASEDCAPTURE for a release
// of the left button. Each comes after its event, as the trackbar posts them, so a handler that moves
// the slider causes a later paint, never a nested one; paints not yet notified are notified once.
// Lives as long as the slider.
class TrackbarNotices : public QObject
{
public:
    TrackbarNotices(QSlider* slider, std::function<void()> onCustomDraw,
                    std::function<void()> onReleasedCapture);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::function<void()> m_onCustomDraw;
    std::function<void()> m_onReleasedCapture;
    bool m_customDrawPending = false;
};

constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;
constexpr int BST_INDETERMINATE = 2;

constexpr int checkState(bool checked)
{
    return checked ? BST_CHECKED : BST_UNCHECKED;
}

// CButton over a template's check box. The state is mirrored in an atomic so that the polling worker
// can read it without waiting for the GUI thread or touching the widget.
class ButtonControl : public QObject
{
public:
    // Binds the control once; later calls do nothing. GUI thread.
    void attach(QCheckBox* box);
    QCheckBox* widget() const { return m_box; }

    // BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE; a two-state box takes the last as checked, as a
    // Windows check box does. GUI thread.
    void SetCheck(int nCheck);
    // The last state the box showed, from any thread.
    int GetCheck() const { return m_check.load(); }

private:
    QPointer<QCheckBox> m_box;
    std::atomic<int> m_check{BST_UNCHECKED};
};

} // namespace platform
