// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/widgetsubclass.h"

#include <QBrush>
#include <QImage>
#include <QPen>

#include <atomic>
#include <cstdint>

class QPainter;

inline constexpr std::int32_t LED_KIND_STATUS = 2001; // red
inline constexpr std::int32_t LED_KIND_INPUT = 2002;  // green

// A round lamp drawn in place of a static of the dialog template. Changing the state never draws;
// Redraw asks for a drawing, and the drawing itself always runs on the widget's (GUI) thread. SetOn,
// SetOff, Toggle, IsOn and Redraw may be called from any thread.
class CLED : public platform::WidgetSubclass
{
public:
    CLED() = default;

    // Takes over the static (attaching it if DDX_Control has not) with a kind; draws nothing.
    void Bind(QWidget* wnd, std::int32_t kind);

    void SetOn();
    void SetOff();
    void Toggle();
    bool IsOn() const;

    // Asks the GUI thread to draw the lamp in its current state and to update its accessible state.
    void Redraw();

protected:
    bool onPaint(QPaintEvent* event) override;
    void onRepaintRequested() override;

private:
    void draw(QPainter& painter, bool on);
    // The lamp's picture in a state, drawn once for the widget's size.
    const QImage& picture(bool on);
    void showState();

    // Re-created by every drawing for the kind, as the original control did.
    QPen m_penOn{Qt::NoPen};
    QPen m_penOff{Qt::NoPen};
    QBrush m_brushOn;
    QBrush m_brushOff;
    std::int32_t m_nKind = 0;
    std::atomic<std::int32_t> m_bOn{0};
    // The state last asked to be shown; a Redraw in that state has nothing new to show.
    std::atomic<std::int32_t> m_requestedState{-1};
    // GUI thread only.
    QImage m_pictures[2];
};
