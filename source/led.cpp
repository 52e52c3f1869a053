// SPDX-License-Identifier: MIT

#include "source/led.h"

#include "platform/gui/resources.h"
#include "source/resourceids.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>

#include <cmath>
#include <numbers>
#include <optional>

namespace {

struct LedColours
{
    QColor on;
    QColor off;
};

std::optional<LedColours> coloursFor(std::int32_t kind)
{
    switch (kind) {
    case LED_KIND_STATUS:
        return LedColours{QColor(250, 0, 0), QColor(150, 0, 0)};
    case LED_KIND_INPUT:
        return LedColours{QColor(0, 250, 0), QColor(0, 150, 0)};
    default:
        return std::nullopt;
    }
}

// Direction of the ray from centre through target, in degrees counter-clockwise from three o'clock.
double rayAngle(QPointF centre, QPointF target)
{
    return std::atan2(centre.y() - target.y(), target.x() - centre.x()) * 180 / std::numbers::pi;
}

} // namespace

void CLED::Bind(QWidget* wnd, std::int32_t kind)
{
    attach(wnd);
    m_nKind = kind;
    wnd->setAccessibleName(wnd->property("text").toString());
    showState();
}

void CLED::SetOn()
{
    m_bOn = 1;
}

void CLED::SetOff()
{
    m_bOn = 0;
}

void CLED::Toggle()
{
    if (m_bOn == 1)
        SetOff();
    else
        SetOn();
}

bool CLED::IsOn() const
{
    return m_bOn != 0;
}

void CLED::Redraw()
{
    // The lamp is drawn only when its state changed: the worker redraws every lamp on every cycle.
    const std::int32_t state = m_bOn;
    if (m_requestedState.exchange(state) != state)
        requestRepaint();
}

void CLED::onRepaintRequested()
{
    showState();
}

bool CLED::onPaint(QPaintEvent*)
{
    QPainter painter(widget());
    painter.drawImage(0, 0, picture(IsOn()));
    showState();
    return true;
}

const QImage& CLED::picture(bool on)
{
    QImage& image = m_pictures[on ? 1 : 0];
    const qreal ratio = widget()->devicePixelRatioF();
    if (image.isNull() || image.deviceIndependentSize() != QSizeF(widget()->size()) ||
        image.devicePixelRatio() != ratio) {
        // Drawn on nothing, then laid over the widget: its aliased pixels come out as drawn in place.
        image = QImage(widget()->size() * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        // A painter on the widget would start with its foreground pen; another kind draws with it.
        painter.setPen(widget()->palette().color(widget()->foregroundRole()));
        draw(painter, on);
    }
    return image;
}

void CLED::draw(QPainter& painter, bool on)
{
    const int W = widget()->width();
    const int H = widget()->height();
    // Windows' ellipse in (0, 0, W, H) excludes the right and bottom edges; an aliased Qt outline
    // through x covers pixel column x, so the same pixels are reached with a rectangle one smaller.
    const QRectF ellipse(0, 0, W - 1, H - 1);

    const std::optional<LedColours> colours = coloursFor(m_nKind);
    if (colours) {
        m_penOn = QPen(colours->on, 1);
        m_brushOn = QBrush(colours->on);
        m_penOff = QPen(colours->off, 1);
        m_brushOff = QBrush(colours->off);
        painter.setPen(on ? m_penOn : m_penOff);
        painter.setBrush(on ? m_brushOn : m_brushOff);
    } else {
        // Another kind creates nothing: the painter's own pen and brush draw the disc.
        m_penOn = QPen(Qt::NoPen);
        m_brushOn = QBrush();
        m_penOff = QPen(Qt::NoPen);
        m_brushOff = QBrush();
    }
    painter.drawEllipse(ellipse);

    // A 2-pixel pen is centred on the outline as Windows' solid pens are: its outer half stays
    // visible beside the silver rim on the upper left, the inner half is filled over again.
    painter.setPen(QPen(QColor(128, 128, 128), 2));
    painter.drawEllipse(ellipse);
    painter.setPen(QPen(QColor(192, 192, 192), 1));
    painter.drawEllipse(ellipse);

    const QPen white(QColor(255, 255, 255), 1);
    painter.setPen(white);
    // The arc is the part of the ellipse's outline between two rays from the centre of (0, 0, W, H),
    // counter-clockwise on screen as Windows draws arcs (equal rays give the whole outline). Drawing
    // the outline itself through a wedge between the rays keeps the arc on the rim's pixels; Qt's own
    // arcs are rasterised differently from its ellipses.
    const QPointF centre(W / 2.0, H / 2.0);
    const double start = rayAngle(centre, QPointF(W / 2, H));
    double span = rayAngle(centre, QPointF(W, 0)) - start;
    if (span <= 0)
        span += 360;
    const double reach = W + H;
    QPainterPath wedge(centre);
    wedge.arcTo(QRectF(centre.x() - reach, centre.y() - reach, 2 * reach, 2 * reach), start, span);
    wedge.closeSubpath();
    painter.setClipPath(wedge);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(ellipse);
    painter.setClipping(false);

    painter.setBrush(QBrush(white.color()));
    painter.drawEllipse(QRectF(4, 4, 1, 1));
}

void CLED::showState()
{
    QWidget* target = widget();
    if (!target)
        return;
    const QString state = platform::loadString(nullptr, IsOn() ? IDS_LAMP_ON : IDS_LAMP_OFF);
    // Every change is announced to screen readers, so only real changes are made.
    if (target->accessibleDescription() != state)
        target->setAccessibleDescription(state);
}
