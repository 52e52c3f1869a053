// SPDX-License-Identifier: MIT

#include "source/buf.h"

#include "platform/gui/resources.h"
#include "protocol/hex.h"
#include "source/resourceids.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// Only measured: it sets the width of the image.
const QString WidthTemplate =
    QStringLiteral("   0x1C8F 1C8F      FF FF FF FF FF FF FF FF FF  FF FF FF FF FF FF FF  ");

// A cell's picture starts this far left of its text, for a glyph that reaches left of its origin.
constexpr int CellLead = 2;
constexpr std::chrono::milliseconds AnnounceInterval{400};

const QColor StatusColour(0, 255, 0);    // view rows 0 to 3
const QColor CommandColour(255, 255, 0); // view rows 4 to 7

// Windows' average character width of a TrueType font is the xAvgCharWidth of its OS/2 table. Arial
// keeps the table's original definition there: the widths of a to z and the space weighted by English
// letter frequency (904 units of 2048). Liberation Sans shares Arial's advances but stores the average
// over all its glyphs (1187), which would widen the cells by a third; so the weighted average is taken
// from the advances.
int averageCharWidth(const QFont& font)
{
    static constexpr std::pair<char, int> Weights[] = {
        {'a', 64}, {'b', 14}, {'c', 27}, {'d', 35}, {'e', 100}, {'f', 20}, {'g', 14}, {'h', 42}, {'i', 63},
        {'j', 3},  {'k', 6},  {'l', 35}, {'m', 20}, {'n', 56},  {'o', 56}, {'p', 17}, {'q', 4},  {'r', 49},
        {'s', 56}, {'t', 71}, {'u', 31}, {'v', 10}, {'w', 18},  {'x', 3},  {'y', 18}, {'z', 2},  {' ', 166}};
    const QFontMetricsF metrics(font);
    double total = 0;
    for (const auto& [letter, weight] : Weights)
        total += weight * metrics.horizontalAdvance(QLatin1Char(letter));
    return qRound(total / 1000);
}

QString hexByte(std::uint8_t byte)
{
    const auto digits = protocol::hexDigits(byte);
    return QString::fromLatin1(digits.data(), static_cast<qsizetype>(digits.size()));
}

// The bytes as the view lays them out, for screen readers: a line a row, the two groups apart.
QString hexRows(const std::uint8_t* bytes, std::size_t count)
{
    QString text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            const char* separator = i % 16 == 0 ? "\n" : i % 16 == 8 ? "  " : " ";
            text += QLatin1String(separator);
        }
        text += hexByte(bytes[i]);
    }
    return text;
}

} // namespace

CBUF::CBUF() : m_font(QStringLiteral("Arial"))
{
    // 9.5 points as a character height, not a cell height: Qt's pixel size is the em, as Windows'
    // negative font height is. 13 pixels at 96 dpi.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpiY = screen ? screen->logicalDotsPerInchY() : 96.0;
    m_font.setPixelSize(qRound(95 * dpiY / 720));
    m_drawn.fill(Blank);
    m_announceLater.setSingleShot(true);
    QObject::connect(&m_announceLater, &QTimer::timeout, this, [this] { announce(); });
}

void CBUF::Bind(QWidget* wnd)
{
    attach(wnd);
    wnd->setAccessibleName(platform::loadString(nullptr, IDS_REPORTS));

    std::lock_guard lock(m_imageLock);
    const QFontMetrics metrics(m_font);
    m_metrics.lineHeight = metrics.height() + metrics.leading();
    m_metrics.cellPitch = static_cast<int>(3.8 * averageCharWidth(m_font));
    m_metrics.margin = metrics.horizontalAdvance(QStringLiteral("   "));
    m_metrics.groupGap = metrics.horizontalAdvance(QStringLiteral("  "));
    m_metrics.imageSize =
        QSize(static_cast<int>(metrics.horizontalAdvance(WidthTemplate) * 1.2), 16 * m_metrics.lineHeight);
    m_ascent = metrics.ascent();
    m_bitmap = QImage(m_metrics.imageSize, QImage::Format_RGB32);
    // Until the first Render the view shows its black ground.
    m_bitmap.fill(Qt::black);
    m_drawn.fill(Blank);
    for (QImage& picture : m_cellPictures)
        picture = QImage();
}

void CBUF::Render(std::uint32_t nFirstRow)
{
    std::array<std::uint8_t, ViewBytes> bytes{};
    const bool haveData = m_ppData != nullptr;
    const std::size_t shown = haveData ? copyShownBytes(nFirstRow, bytes) : 0;
    QRect changed;
    {
        std::lock_guard lock(m_imageLock);
        // Only the places whose byte changed are drawn again; the rest of the image is black already.
        for (std::size_t i = 0; i < ViewBytes; ++i) {
            const int wanted = i < shown ? bytes[i] : Blank;
            if (m_drawn[i] == wanted)
                continue;
            m_drawn[i] = wanted;
            const QRect band = cellBand(i);
            // The colour goes by the row's place in the view, not by the byte's place in the block.
            putCell(band, wanted == Blank ? nullptr : &cellPicture(bytes[i], i < ViewBytes / 2));
            changed |= band;
        }
        if (!haveData)
            return;
        m_shown = bytes;
        m_shownCount = shown;
    }
    // Bytes that did not change leave the picture and the screen readers' text as they were.
    if (!changed.isNull())
        requestRepaint(changed);
}

CBUF::Metrics CBUF::metrics() const
{
    std::lock_guard lock(m_imageLock);
    return m_metrics;
}

std::size_t CBUF::copyShownBytes(std::uint32_t nFirstRow, std::array<std::uint8_t, ViewBytes>& bytes) const
{
    std::unique_lock<std::mutex> lock;
    if (m_pDataLock)
        lock = std::unique_lock(*m_pDataLock);
    const std::uint8_t* data = *m_ppData;
    const std::uint32_t count = *m_pnLen;
    // The count is compared only before each group of eight bytes.
    std::size_t shown = 0;
    for (std::uint32_t p = 16 * nFirstRow; shown < bytes.size() && p < count; p += 8, shown += 8)
        std::copy_n(data + p, 8, bytes.begin() + static_cast<std::ptrdiff_t>(shown));
    return shown;
}

QRect CBUF::cellBand(std::size_t i) const
{
    const int row = static_cast<int>(i / 16);
    const int column = static_cast<int>(i % 16);
    const int x = column * m_metrics.cellPitch + m_metrics.margin + (column >= 8 ? m_metrics.groupGap : 0);
    return QRect(x - CellLead, row * m_metrics.lineHeight, m_metrics.cellPitch, m_metrics.lineHeight);
}

void CBUF::putCell(const QRect& band, const QImage* picture)
{
    // Whole pixels copied row by row: cheaper than a painter for a few small cells on every cycle.
    const QRect inImage = band & m_bitmap.rect();
    const auto width = static_cast<std::size_t>(inImage.width());
    const QRgb black = qRgb(0, 0, 0);
    for (int y = inImage.top(); y <= inImage.bottom(); ++y) {
        auto* target = reinterpret_cast<QRgb*>(m_bitmap.scanLine(y)) + inImage.left();
        if (picture)
            std::copy_n(reinterpret_cast<const QRgb*>(picture->constScanLine(y - band.top())) +
                            (inImage.left() - band.left()),
                        width, target);
        else
            std::fill_n(target, width, black);
    }
}

const QImage& CBUF::cellPicture(std::uint8_t byte, bool statusRow)
{
    QImage& picture = m_cellPictures[(statusRow ? 0 : 256) + byte];
    if (picture.isNull()) {
        // Drawn as the whole view once drew each byte in place: on black, from the same whole-pixel
        // origin, so the glyphs' pixels come out the same.
        picture = QImage(m_metrics.cellPitch, m_metrics.lineHeight, QImage::Format_RGB32);
        picture.fill(Qt::black);
        QPainter painter(&picture);
        painter.setFont(m_font);
        painter.setBackground(Qt::black);
        painter.setBackgroundMode(Qt::OpaqueMode);
        painter.setPen(statusRow ? StatusColour : CommandColour);
        painter.drawText(QPoint(CellLead, m_ascent), hexByte(byte));
    }
    return picture;
}

bool CBUF::onPaint(QPaintEvent* event)
{
    QPainter painter(widget());
    const QRect area = event->rect();
    std::lock_guard lock(m_imageLock);
    // Parts of the widget beyond the image come out black, like the rest of the ground.
    const QRect inImage = area & m_bitmap.rect();
    if (inImage != area)
        painter.fillRect(area, Qt::black);
    if (!inImage.isEmpty())
        painter.drawImage(inImage.topLeft(), m_bitmap, inImage);
    return true;
}

void CBUF::onRepaintRequested()
{
    if (!m_announceLater.isActive())
        announce();
}

void CBUF::announce()
{
    QWidget* target = widget();
    if (!target)
        return;
    QString text;
    {
        std::lock_guard lock(m_imageLock);
        text = hexRows(m_shown.data(), m_shownCount);
    }
    // Every change is announced to screen readers: only real ones, and not faster than they can be read.
    if (text == m_announced)
        return;
    if (m_sinceAnnounced.isValid() && m_sinceAnnounced.elapsed() < AnnounceInterval.count()) {
        m_announceLater.start(static_cast<int>(AnnounceInterval.count() - m_sinceAnnounced.elapsed()));
        return;
    }
    m_announced = text;
    m_sinceAnnounced.start();
    target->setAccessibleDescription(text);
}
