// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/widgetsubclass.h"

#include <QElapsedTimer>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>
#include <QTimer>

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
    // Tells screen readers the bytes of the last drawing, when they changed, a few times a second at most.
    void onRepaintRequested() override;

private:
    static constexpr std::size_t ViewBytes = 128; // eight rows of sixteen
    static constexpr int Blank = -1;

    std::size_t copyShownBytes(std::uint32_t nFirstRow, std::array<std::uint8_t, ViewBytes>& bytes) const;
    // The place of view byte i: the band of its row, from just before its text to the next cell.
    QRect cellBand(std::size_t i) const;
    // Puts a cell's picture (black for none) into its band of the image, as far as the image reaches.
    void putCell(const QRect& band, const QImage* picture);
    // One byte's two digits on black in the colour of its row, laid out and drawn once.
    const QImage& cellPicture(std::uint8_t byte, bool statusRow);
    void announce();

    // Guards everything below up to m_shown: Render draws on the worker thread while the GUI thread paints.
    mutable std::mutex m_imageLock;
    QImage m_bitmap;
    // Qt fonts keep per-thread caches in the shared font object, so it is used only under the lock.
    QFont m_font;
    Metrics m_metrics;
    int m_ascent = 0;
    // What each place of the image shows: a byte, or Blank.
    std::array<int, ViewBytes> m_drawn;
    std::array<QImage, 2 * 256> m_cellPictures;
    std::array<std::uint8_t, ViewBytes> m_shown{};
    std::size_t m_shownCount = 0;

    // GUI thread only.
    QString m_announced;
    QElapsedTimer m_sinceAnnounced;
    QTimer m_announceLater;
};
