#pragma once

#include "platform/gui/widgetsubclass.h"

#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

#include <array>
#include <cstdint>
#include <mutex>

// Rows of hexadecimal bytes on a black ground, drawn in place of a static frame of the dialog
// template: the status report in green and the command report in yellow. Render may be called from
// any thread; it draws into an off-screen image, and the widget's paint only copies that image.
class CBUF : public platform::WidgetSubclass
{
public:
    // The view's geometry, fixed by the font's metrics at Bind.
    struct Metrics
    {
        int lineHeight = 0; // L
        int cellPitch = 0;  // C
        int margin = 0;     // X0, three spaces
        int groupGap = 0;   // G, two spaces
        QSize imageSize;
    };

    CBUF();

    // Prepares the off-screen image for the frame (attaching it if DDX_Control has not); draws nothing.
    void Bind(QWidget* wnd);

    // Draws the owner's bytes from row nFirstRow (16 bytes a row) into the image and asks for a repaint.
    void Render(std::uint32_t nFirstRow);

    Metrics metrics() const;

    // Set by the owner; read afresh by every Render.
    const std::uint8_t* const* m_ppData = nullptr;
    const std::uint32_t* m_pnLen = nullptr;
    // When set, held while Render reads the owner's pointer, count and bytes, as the owner holds it
    // while writing them.
    std::mutex* m_pDataLock = nullptr;

protected:
    bool onPaint(QPaintEvent* event) override;
    // Tells screen readers the bytes of the last drawing.
    void onRepaintRequested() override;

private:
    static constexpr std::size_t ViewBytes = 128; // eight rows of sixteen

    std::size_t copyShownBytes(std::uint32_t nFirstRow, std::array<std::uint8_t, ViewBytes>& bytes) const;

    // Guards everything below: Render draws on the worker thread while the GUI thread paints.
    mutable std::mutex m_imageLock;
    QImage m_bitmap;
    // Qt fonts keep per-thread caches in the shared font object, so it is used only under the lock.
    QFont m_font;
    Metrics m_metrics;
    int m_ascent = 0;
    // The widget's size as the GUI thread last saw it, for the fill of a Render on another thread.
    QSize m_clientSize;
    QString m_shownBytes;
};
