// SPDX-License-Identifier: MIT

#include "platform/gui/controls.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>

#include <algorithm>

namespace platform {

namespace {

// Qt orders the states unchecked, partial, checked; Windows unchecked, checked, indeterminate.
int fromQt(int state)
{
    // The numbers differ, so a cast would not do: Qt's partial state is 1, which is BST_CHECKED
    // here.
    switch (state) {
    case Qt::Checked:
        return BST_CHECKED;
    case Qt::PartiallyChecked:
        return BST_INDETERMINATE;
    default:
        return BST_UNCHECKED;
    }
}

Qt::CheckState toQt(int check)
{
    switch (check) {
    case BST_CHECKED:
        return Qt::Checked;
    case BST_INDETERMINATE:
        return Qt::PartiallyChecked;
    default:
        return Qt::Unchecked;
    }
}

} // namespace

// The edit becomes the parent: it deletes the filter with itself, and of() finds the filter among
// its direct children.
EditFilter::EditFilter(bool digitsOnly, QLineEdit* edit) : QValidator(edit), m_digitsOnly(digitsOnly)
{
    edit->setValidator(this);
}

EditFilter* EditFilter::of(const QLineEdit* edit)
{
    return edit->findChild<EditFilter*>(QString(), Qt::FindDirectChildrenOnly);
}

QValidator::State EditFilter::validate(QString& input, int& /*position*/) const
{
    const bool digits =
        std::all_of(input.cbegin(), input.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    // Invalid makes the edit refuse the change. With a limit of 3, "1234" is refused; an empty
    // text passes even for digits only.
    return (m_digitsOnly && !digits) || input.size() > m_limit ? Invalid : Acceptable;
}

void SliderControl::attach(QSlider* slider)
{
    if (!m_slider)
        m_slider = slider;
}

// A range of 0 to 100 pages by 20; 0 to 3 gives 3 / 5 = 0, raised to 1. This replaces an earlier
// SetPageSize, so a size of one's own has to be set after the range.
void SliderControl::SetRange(int nMin, int nMax, bool /*bRedraw*/)
{
    m_slider->setRange(nMin, nMax);
    // The trackbar pages by a fifth of its range.
    m_slider->setPageStep(std::max(1, (nMax - nMin) / 5));
}

bool SliderControl::SetTic(int nTic)
{
    // Both ends belong to the range: 0 to 10 takes a tic at 10 and refuses 11.
    if (nTic < m_slider->minimum() || nTic > m_slider->maximum())
        return false;
    m_tics.push_back(nTic);
    return true;
}

void SliderControl::SetTicFreq(int nFreq)
{
    m_slider->setTickInterval(nFreq);
}

int SliderControl::SetLineSize(int nSize)
{
    const int before = m_slider->singleStep();
    m_slider->setSingleStep(nSize);
    return before;
}

int SliderControl::SetPageSize(int nSize)
{
    const int before = m_slider->pageStep();
    m_slider->setPageStep(nSize);
    return before;
}

void SliderControl::SetPos(int nPos)
{
    // QSlider moves a position outside the range to the nearer end.
    m_slider->setValue(nPos);
}

int SliderControl::GetPos() const
{
    return m_slider->value();
}

void ButtonControl::attach(QCheckBox* box)
{
    if (m_box || !box)
        return;
    m_box = box;
    // stateChanged reports only later changes, so the state the box has now must be copied first.
    m_check.store(fromQt(box->checkState()));
    connect(box, &QCheckBox::stateChanged, this, [this](int state) { m_check.store(fromQt(state)); });
}

void ButtonControl::SetCheck(int nCheck)
{
    // The state arrives as an unsigned word: anything above the box's highest state is that state.
    const unsigned highest = m_box->isTristate() ? BST_INDETERMINATE : BST_CHECKED;
    // As unsigned, -1 is the largest value and becomes the highest state: indeterminate on a
    // three-state box, checked on a two-state one. m_check follows through stateChanged, not from
    // here.
    m_box->setCheckState(toQt(int(std::min(unsigned(nCheck), highest))));
}

TrackbarNotices::TrackbarNotices(QSlider* slider, std::function<void()> onCustomDraw,
                                 std::function<void()> onReleasedCapture)
    : QObject(slider), m_onCustomDraw(std::move(onCustomDraw)),
      m_onReleasedCapture(std::move(onReleasedCapture))
{
    slider->installEventFilter(this);
}

bool TrackbarNotices::eventFilter(QObject* watched, QEvent* event)
{
    // While a notice is queued, further paints add none: three paints before the event loop
    // reaches it give one call.
    if (event->type() == QEvent::Paint && !m_customDrawPending) {
        m_customDrawPending = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                // Cleared before the handler runs, so a paint the handler causes gets a notice of
                // its own.
                m_customDrawPending = false;
                m_onCustomDraw();
            },
            Qt::QueuedConnection);
    } else if (event->type() == QEvent::MouseButtonRelease &&
               static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Releases are not merged: each one queues a call.
        QMetaObject::invokeMethod(this, m_onReleasedCapture, Qt::QueuedConnection);
    }
    // The base returns false, so the slider still handles the event itself.
    return QObject::eventFilter(watched, event);
}

} // namespace platform
