// SPDX-License-Identifier: MIT

#include "source/buf.h"

#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const QColor Black(0, 0, 0);
const QColor Green(0, 255, 0);
const QColor Yellow(255, 255, 0);
const QColor FrameColour(255, 0, 0);

// Text is antialiased, so its pixels are shades of the text colour on black.
bool isShadeOf(const QColor& pixel, const QColor& colour)
{
    return pixel.blue() == 0 && (colour == Yellow || pixel.red() == 0);
}

// A pixel that only the colour's text can have made.
bool isInkOf(const QColor& pixel, const QColor& colour)
{
    return isShadeOf(pixel, colour) && pixel.green() > 0 && (colour == Green || pixel.red() > 0);
}

QRect cellRect(const CBUF::Metrics& metrics, int row, int column)
{
    const int x = column * metrics.cellPitch + metrics.margin + (column >= 8 ? metrics.groupGap : 0);
    return QRect(x, row * metrics.lineHeight, metrics.cellPitch, metrics.lineHeight);
}

// The view with the owner's 128-byte block (byte i holds i, the last one 0xFF), in a window beside a
// plain widget used as a fence for queued repaints.
class BufView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(i);
        block.back() = 0xFF;
        // The template's static frame: its own frame must never show.
        frame->setFrameStyle(QFrame::Box | QFrame::Plain);
        QPalette palette = frame->palette();
        palette.setColor(QPalette::WindowText, FrameColour);
        frame->setPalette(palette);
        frame->setGeometry(0, 0, 439, 132); // as the main window's template places it
        fence->setGeometry(0, 140, 20, 20);
        fence->setAutoFillBackground(true);
        window.resize(460, 170);
        view.m_ppData = &data;
        view.m_pnLen = &count;
        view.Bind(frame);
    }

    QImage painted() { return frame->grab().toImage(); }

    QImage onScreen()
    {
        const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
        return screen.copy(frame->geometry());
    }

    // Returns once every repaint asked for so far has reached the screen: the fence's repaint is
    // queued after them.
    void waitForFence()
    {
        QPalette palette = fence->palette();
        const QColor next = palette.color(QPalette::Window) == Qt::cyan ? Qt::magenta : Qt::cyan;
        palette.setColor(QPalette::Window, next);
        fence->setPalette(palette);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
            return screen.pixelColor(fence->geometry().center()) == next;
        }));
    }

    std::array<std::uint8_t, 128> block{};
    const std::uint8_t* data = block.data();
    std::uint32_t count = 128;
    QWidget window;
    QFrame* frame = new QFrame(&window);
    QWidget* fence = new QWidget(&window);
    CBUF view;
};

// Which bytes a render shows, and the first and last lines of its text for screen readers.
struct CountCase
{
    std::uint32_t count;
    std::uint32_t firstRow;
    int shownBytes;
    QString firstLine;
    QString lastLine;
};

void PrintTo(const CountCase& shown, std::ostream* out)
{
    *out << "count " << shown.count << " from row " << shown.firstRow;
}

class BufCounts : public BufView, public ::testing::WithParamInterface<CountCase>
{
};

TEST_P(BufCounts, DrawsTheCountedBytesInTheirRowsColours)
{
    const CountCase shown = GetParam();
    count = shown.count;
    view.Render(shown.firstRow);
    const QImage image = painted();
    const CBUF::Metrics metrics = view.metrics();

    // Each shown byte's cell holds text of its row's colour; everything else is black ground.
    QImage rest = image;
    for (int i = 0; i < shown.shownBytes; ++i) {
        const int row = i / 16;
        const QColor colour = row < 4 ? Green : Yellow;
        const QRect cell = cellRect(metrics, row, i % 16);
        bool inked = false;
        for (int y = cell.top(); y <= cell.bottom(); ++y) {
            for (int x = cell.left(); x <= cell.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                EXPECT_TRUE(isShadeOf(pixel, colour)) << "byte " << i << " at " << x << "," << y;
                inked = inked || isInkOf(pixel, colour);
                rest.setPixelColor(x, y, Black);
            }
        }
        EXPECT_TRUE(inked) << "no text in the cell of byte " << i;
    }
    for (int y = 0; y < rest.height(); ++y)
        for (int x = 0; x < rest.width(); ++x)
            ASSERT_EQ(rest.pixelColor(x, y), Black) << x << "," << y;

    // The text for screen readers follows on the GUI thread.
    const auto described = [&] {
        const QStringList lines = frame->accessibleDescription().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.size() == (shown.shownBytes + 15) / 16 && lines.value(0) == shown.firstLine &&
               lines.value(lines.size() - 1) == shown.lastLine;
    };
    EXPECT_TRUE(QTest::qWaitFor(described)) << qPrintable(frame->accessibleDescription());
}

INSTANTIATE_TEST_SUITE_P(
    CountsAndRows, BufCounts,
    ::testing::Values(
        CountCase{128, 0, 128, "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F",
                  "70 71 72 73 74 75 76 77  78 79 7A 7B 7C 7D 7E FF"},
        CountCase{0, 0, 0, {}, {}},
        CountCase{64, 0, 64, "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F",
                  "30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 3E 3F"},
        CountCase{72, 0, 72, "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F", "40 41 42 43 44 45 46 47"},
        // Whole groups of eight are drawn: a count inside a group still shows that group.
        CountCase{70, 0, 72, "00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F", "40 41 42 43 44 45 46 47"},
        CountCase{128, 4, 64, "40 41 42 43 44 45 46 47  48 49 4A 4B 4C 4D 4E 4F",
                  "70 71 72 73 74 75 76 77  78 79 7A 7B 7C 7D 7E FF"}));

TEST_F(BufView, EqualBytesLookAlikeAndDifferentOnesDoNot)
{
    const std::array<std::uint8_t, 3> values = {0x00, 0x0A, 0xFF};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = values[i % 3];
    view.Render(0);
    const QImage image = painted();
    const CBUF::Metrics metrics = view.metrics();
    const auto cell = [&](int i) { return image.copy(cellRect(metrics, i / 16, i % 16)); };
    // Rows 0 to 3 share a colour: compare the first cells of each value with later ones.
    for (int i = 3; i < 64; ++i)
        EXPECT_EQ(cell(i), cell(i % 3)) << "byte " << i;
    EXPECT_NE(cell(0), cell(1));
    EXPECT_NE(cell(1), cell(2));
    EXPECT_NE(cell(0), cell(2));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return frame->accessibleDescription().startsWith("00 0A FF 00 0A FF"); }));
}

// The view as drawing each byte's text in place on black would show it: its picture is built from
// cells drawn once, and must not differ from that by a single pixel, also after bytes change.
QImage drawnInPlace(const CBUF::Metrics& metrics, const std::array<std::uint8_t, 128>& bytes, QSize size)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(qRound(95 * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 720));
    QImage image(metrics.imageSize, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setBackground(Qt::black);
    painter.setBackgroundMode(Qt::OpaqueMode);
    const int ascent = QFontMetrics(font).ascent();
    for (int i = 0; i < 128; ++i) {
        const int row = i / 16;
        const int column = i % 16;
        painter.setPen(row < 4 ? Green : Yellow);
        const int x = column * metrics.cellPitch + metrics.margin + (column >= 8 ? metrics.groupGap : 0);
        painter.drawText(QPoint(x, row * metrics.lineHeight + ascent),
                         QString::asprintf("%02X", bytes[static_cast<std::size_t>(i)]));
    }
    painter.end();
    return image.copy(QRect(QPoint(0, 0), size));
}

TEST_F(BufView, PictureIsTheSameAsEachByteDrawnInPlace)
{
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<std::uint8_t>(pass == 0             ? i * 37 + 11
                                                 : i % (7 + pass) == 0 ? i ^ 0x5A
                                                                       : block[i]);
        view.Render(0);
        EXPECT_EQ(painted().convertToFormat(QImage::Format_RGB32),
                  drawnInPlace(view.metrics(), block, frame->size()))
            << "pass " << pass;
    }
}

// Left edges of the runs of ink in a band of rows; ink closer than a few pixels belongs to one text.
std::vector<int> textStarts(const QImage& image, int top, int height)
{
    std::vector<int> starts;
    int lastInk = -100;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = top; y < top + height; ++y) {
            if (image.pixelColor(x, y) != Black) {
                if (x - lastInk > 3)
                    starts.push_back(x);
                lastInk = x;
                break;
            }
        }
    }
    return starts;
}

TEST_F(BufView, CellsAndRowsFollowTheFontMetrics)
{
    const CBUF::Metrics metrics = view.metrics();
    // Arial 9.5 points at 96 dpi: 13-pixel characters in 15-pixel lines, an average width of 6 and so
    // a cell pitch of 22.
    EXPECT_EQ(metrics.lineHeight, 15);
    EXPECT_EQ(metrics.cellPitch, 22);
    EXPECT_GT(metrics.margin, metrics.groupGap);
    EXPECT_GT(metrics.groupGap, 0);
    EXPECT_EQ(metrics.imageSize.height(), 16 * metrics.lineHeight);
    EXPECT_GE(metrics.imageSize.width(), cellRect(metrics, 0, 15).right());

    block.fill(0xFF);
    view.Render(0);
    const QImage image = painted();
    std::vector<int> rowStarts;
    for (int row = 0; row < 8; ++row) {
        const std::vector<int> starts = textStarts(image, row * metrics.lineHeight, metrics.lineHeight);
        ASSERT_EQ(starts.size(), 16u) << "row " << row;
        for (int column = 1; column < 16; ++column) {
            const int pitch = column == 8 ? metrics.cellPitch + metrics.groupGap : metrics.cellPitch;
            EXPECT_EQ(starts[column] - starts[column - 1], pitch) << "row " << row << " column " << column;
        }
        EXPECT_EQ(starts, textStarts(image, 0, metrics.lineHeight)) << "row " << row;
    }
    // Row r's text sits L pixels below row r-1's.
    const QImage firstRow = image.copy(0, 0, image.width(), metrics.lineHeight);
    for (int row = 1; row < 4; ++row)
        EXPECT_EQ(image.copy(0, row * metrics.lineHeight, image.width(), metrics.lineHeight), firstRow);
}

TEST_F(BufView, ShowsOnlyTheImageNeverTheFrame)
{
    // Before the first render, and where the widget is larger than the image, the ground is black.
    frame->resize(600, 300);
    const QImage before = painted();
    for (int y = 0; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x)
            ASSERT_EQ(before.pixelColor(x, y), Black) << x << "," << y;

    view.Render(0);
    const QImage after = painted();
    for (int y = 0; y < after.height(); ++y)
        for (int x = 0; x < after.width(); ++x)
            ASSERT_NE(after.pixelColor(x, y), FrameColour) << x << "," << y;
}

TEST_F(BufView, RenderAsksForARepaintUnlessThereIsNoData)
{
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto blank = [&] { return textStarts(onScreen(), 0, frame->height()).empty(); };
    view.Render(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return textStarts(onScreen(), 0, 15).size() == 16; }));
    // A count of 0 still blackens the view and asks for a repaint.
    count = 0;
    view.Render(0);
    EXPECT_TRUE(QTest::qWaitFor(blank));

    count = 128;
    view.Render(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return textStarts(onScreen(), 0, 15).size() == 16; }));
    const QImage shown = onScreen();
    const QString description = frame->accessibleDescription();
    view.m_ppData = nullptr;
    view.Render(0);
    waitForFence();
    EXPECT_EQ(onScreen(), shown);
    EXPECT_EQ(frame->accessibleDescription(), description);

    // The next paint, whatever asks for it, shows the blackened image.
    frame->update();
    EXPECT_TRUE(QTest::qWaitFor(blank));
}

TEST_F(BufView, RendersOnAnotherThreadWhileTheBlockIsWrittenAndPainted)
{
    std::mutex blockLock;
    view.m_pDataLock = &blockLock;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    std::atomic<bool> stop = false;
    std::atomic<int> writes = 0;
    std::atomic<int> renders = 0;
    // The fixture's block holds different bytes; a render before the writer's first pass must not count.
    std::fill(block.begin(), block.end(), 0);
    std::thread writer([&] {
        while (!stop) {
            std::lock_guard lock(blockLock);
            for (std::uint8_t& byte : block)
                byte = static_cast<std::uint8_t>(writes.load());
            ++writes;
        }
    });
    std::thread worker([&] {
        while (!stop) {
            view.Render(0);
            ++renders;
        }
    });
    // The window paints only once both threads run, and stops them only after painting.
    const bool started = QTest::qWaitFor([&] { return writes > 0 && renders > 0; });
    // Each render copies the block whole, so every description shows one value throughout.
    int mixed = 0;
    for (int paint = 0; paint < 50; ++paint) {
        (void)painted();
        QCoreApplication::processEvents();
        const QStringList bytes = frame->accessibleDescription().split(QRegularExpression("\\s+"));
        mixed += bytes.count(bytes.first()) != bytes.size();
    }
    stop = true;
    writer.join();
    worker.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(mixed, 0);

    view.Render(0);
    const QString last = QString::asprintf("%02X", (writes - 1) % 256);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return frame->accessibleDescription().startsWith(last + " " + last); }));
}

} // namespace
