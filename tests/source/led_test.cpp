// SPDX-License-Identifier: MIT

#include "source/led.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

namespace {

const QColor Background(0, 0, 255);
const QColor Grey(128, 128, 128);
const QColor Silver(192, 192, 192);
const QColor White(255, 255, 255);

// A static as the template makes it, on a background no lamp colour uses.
void prepareStatic(QLabel& label, QSize size)
{
    label.setFixedSize(size);
    QPalette palette = label.palette();
    palette.setColor(QPalette::Window, Background);
    label.setPalette(palette);
    label.setAutoFillBackground(true);
}

QImage painted(QLabel& label)
{
    return label.grab().toImage();
}

struct LampCase
{
    QSize size;
    std::int32_t kind;
    bool on;
    QColor fill; // invalid: no fill, the background shows through
};

void PrintTo(const LampCase& lamp, std::ostream* out)
{
    *out << lamp.size.width() << "x" << lamp.size.height() << " kind " << lamp.kind
         << (lamp.on ? " on" : " off");
}

class LedPicture : public ::testing::TestWithParam<LampCase>
{
};

TEST_P(LedPicture, DrawsDiscRimArcAndDot)
{
    const LampCase lamp = GetParam();
    QLabel label(QStringLiteral("IN3"));
    prepareStatic(label, lamp.size);
    CLED led;
    led.Bind(&label, lamp.kind);
    if (lamp.on)
        led.SetOn();
    const QImage image = painted(label);
    const int W = lamp.size.width();
    const int H = lamp.size.height();

    const QColor centre = lamp.fill.isValid() ? lamp.fill : Background;
    EXPECT_EQ(image.pixelColor(W / 2, H / 2), centre);
    // The outermost pixels of the disc are the silver rim.
    EXPECT_EQ(image.pixelColor(0, (H - 1) / 2), Silver);
    EXPECT_EQ(image.pixelColor((W - 1) / 2, 0), Silver);
    // The arc starts on the ray towards (W / 2, H), at the bottom, and runs through the rightmost point.
    EXPECT_EQ(image.pixelColor(W / 2 - 1, H - 1), Silver);
    EXPECT_EQ(image.pixelColor(W / 2, H - 1), White);
    EXPECT_EQ(image.pixelColor(W - 1, (H - 1) / 2), White);
    for (const QPoint dot : {QPoint(4, 4), QPoint(5, 4), QPoint(4, 5), QPoint(5, 5)})
        EXPECT_EQ(image.pixelColor(dot), White) << dot.x() << "," << dot.y();
    EXPECT_EQ(image.pixelColor(6, 6), centre);
    for (const QPoint corner : {QPoint(0, 0), QPoint(W - 1, 0), QPoint(0, H - 1), QPoint(W - 1, H - 1)})
        EXPECT_EQ(image.pixelColor(corner), Background) << corner.x() << "," << corner.y();

    // Aliased like the original: no blended colours, and the white only on the dot and the arc, which
    // lies on the right half (an arc drawn the other way round would cover the left).
    const std::set<QRgb> allowed = {Background.rgb(), centre.rgb(), Grey.rgb(), Silver.rgb(), White.rgb()};
    int grey = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const QColor pixel = image.pixelColor(x, y);
            EXPECT_TRUE(allowed.count(pixel.rgb())) << x << "," << y << " " << qPrintable(pixel.name());
            const bool onDot = x >= 4 && x <= 5 && y >= 4 && y <= 5;
            if (pixel == White && !onDot) {
                EXPECT_GE(x, W / 2) << x << "," << y;
            }
            grey += pixel == Grey;
        }
    }
    // The grey rim shows beside the silver one.
    EXPECT_GT(grey, 0);
}

const QColor StatusLit(250, 0, 0);
const QColor StatusDark(150, 0, 0);
const QColor InputLit(0, 250, 0);
const QColor InputDark(0, 150, 0);

// 25 x 20 pixels is what the main window's template gives its lamps; then odd widths, a control that
// is far from square, and a kind that is neither of the two.
INSTANTIATE_TEST_SUITE_P(KindsStatesAndSizes, LedPicture,
                         ::testing::Values(LampCase{{25, 20}, LED_KIND_STATUS, true, StatusLit},
                                           LampCase{{25, 20}, LED_KIND_STATUS, false, StatusDark},
                                           LampCase{{25, 20}, LED_KIND_INPUT, true, InputLit},
                                           LampCase{{25, 20}, LED_KIND_INPUT, false, InputDark},
                                           LampCase{{21, 19}, LED_KIND_INPUT, true, InputLit},
                                           LampCase{{23, 20}, LED_KIND_STATUS, false, StatusDark},
                                           LampCase{{40, 20}, LED_KIND_INPUT, false, InputDark},
                                           LampCase{{21, 20}, 0, true, QColor()}));

TEST(Led, ArcEndsOnTheRayTowardsTheTopRightCorner)
{
    QLabel label(QStringLiteral("LED"));
    const int W = 40;
    const int H = 20;
    prepareStatic(label, QSize(W, H));
    CLED led;
    led.Bind(&label, LED_KIND_STATUS);
    const QImage image = painted(label);

    // The ray from the centre towards the corner (W, 0) is the client rectangle's diagonal, which meets
    // the inscribed ellipse at a parametric angle of 45 degrees.
    const QPointF end(W / 2.0 * (1 + std::sqrt(0.5)), H / 2.0 * (1 - std::sqrt(0.5)));
    int whiteNearEnd = 0;
    for (int y = 0; y < H / 2; ++y) {
        for (int x = 0; x < W; ++x) {
            if (image.pixelColor(x, y) != White || x < 10)
                continue;
            EXPECT_GE(x, end.x() - 1.5) << "white beyond the arc's end at " << x << "," << y;
            whiteNearEnd += std::abs(x - end.x()) <= 1.5 && std::abs(y - end.y()) <= 1.5;
        }
    }
    EXPECT_GT(whiteNearEnd, 0);
    // An arc ending at 45 degrees would reach the outline near (28, 1).
    EXPECT_EQ(image.pixelColor(28, 1), Silver);
}

TEST(Led, StateFollowsSetOnSetOffAndToggle)
{
    QLabel label(QStringLiteral("IN1"));
    prepareStatic(label, QSize(25, 20));
    CLED led;
    led.Bind(&label, LED_KIND_INPUT);
    EXPECT_FALSE(led.IsOn());
    EXPECT_EQ(painted(label).pixelColor(12, 10), InputDark);

    led.Toggle();
    EXPECT_TRUE(led.IsOn());
    EXPECT_EQ(painted(label).pixelColor(12, 10), InputLit);
    led.Toggle();
    EXPECT_FALSE(led.IsOn());

    led.SetOn();
    led.SetOn();
    led.Toggle();
    EXPECT_FALSE(led.IsOn());
    led.SetOn();
    led.SetOff();
    EXPECT_FALSE(led.IsOn());
    EXPECT_EQ(painted(label).pixelColor(12, 10), InputDark);
}

TEST(Led, RepeatedDrawingsGiveTheSamePicture)
{
    QLabel label(QStringLiteral("IN1"));
    prepareStatic(label, QSize(23, 20));
    CLED led;
    led.Bind(&label, LED_KIND_STATUS);
    led.SetOn();
    const QImage first = painted(label);
    // The picture is the lit lamp, not the bare static: a lamp that drew nothing would repeat too.
    EXPECT_EQ(first.pixelColor(23 / 2, 20 / 2), StatusLit);
    EXPECT_EQ(first.pixelColor(0, (20 - 1) / 2), Silver);
    EXPECT_EQ(painted(label), first);
}

TEST(Led, CarriesItsCaptionAndStateForScreenReaders)
{
    QLabel label(QStringLiteral("IN3"));
    prepareStatic(label, QSize(25, 20));
    CLED led;
    led.Bind(&label, LED_KIND_INPUT);
    EXPECT_EQ(label.accessibleName(), QStringLiteral("IN3"));
    EXPECT_EQ(label.accessibleDescription(), QStringLiteral("off"));
    led.SetOn();
    led.Redraw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return label.accessibleDescription() == QStringLiteral("on"); }));
}

// The lamps shown in a window, read back from what the window system holds (no painting of our own).
class ShownLeds : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto* layout = new QHBoxLayout(&window);
        for (QLabel* label : {&lampLabel, &fenceLabel}) {
            prepareStatic(*label, QSize(25, 20));
            layout->addWidget(label);
        }
        lamp.Bind(&lampLabel, LED_KIND_STATUS);
        fence.Bind(&fenceLabel, LED_KIND_INPUT);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(fenceLabel) == InputDark; }));
    }

    QColor centreOnScreen(QLabel& label)
    {
        const QImage screen = window.screen()->grabWindow(window.winId()).toImage();
        return screen.pixelColor(label.geometry().center());
    }

    // Lets every repaint asked for so far reach the screen: the fence lamp's own redraw is queued after
    // them and is seen last.
    void waitForFence()
    {
        fence.Toggle();
        fence.Redraw();
        const QColor expected = fence.IsOn() ? InputLit : InputDark;
        ASSERT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(fenceLabel) == expected; }));
    }

    QWidget window;
    QLabel lampLabel{QStringLiteral("LED")};
    QLabel fenceLabel{QStringLiteral("IN1")};
    CLED lamp;
    CLED fence;
};

TEST_F(ShownLeds, StateChangesShowOnlyAfterRedraw)
{
    EXPECT_EQ(centreOnScreen(lampLabel), StatusDark);
    lamp.SetOn();
    waitForFence();
    EXPECT_EQ(centreOnScreen(lampLabel), StatusDark);
    EXPECT_EQ(lampLabel.accessibleDescription(), QStringLiteral("off"));

    lamp.Redraw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(lampLabel) == StatusLit; }));
    EXPECT_EQ(lampLabel.accessibleDescription(), QStringLiteral("on"));
}

TEST_F(ShownLeds, RedrawFromAnotherThreadReachesTheScreen)
{
    std::thread worker([&] {
        lamp.SetOn();
        lamp.Redraw();
    });
    worker.join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(lampLabel) == StatusLit; }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return lampLabel.accessibleDescription() == QStringLiteral("on"); }));
}

TEST_F(ShownLeds, WorkerTogglesWhileTheWindowPaints)
{
    std::atomic<int> toggles = 0;
    std::atomic<bool> stop = false;
    std::thread worker([&] {
        while (!stop) {
            lamp.Toggle();
            lamp.Redraw();
            (void)lamp.IsOn();
            ++toggles;
        }
    });
    // The window paints only once the worker runs, and stops it only after painting: the two overlap.
    const bool started = QTest::qWaitFor([&] { return toggles > 0; });
    for (int paint = 0; paint < 50; ++paint) {
        (void)lampLabel.grab();
        QCoreApplication::processEvents();
    }
    stop = true;
    worker.join();
    ASSERT_TRUE(started);

    const bool lit = toggles % 2 == 1;
    EXPECT_EQ(lamp.IsOn(), lit);
    EXPECT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(lampLabel) == (lit ? StatusLit : StatusDark); }));
    const QString state = lit ? QStringLiteral("on") : QStringLiteral("off");
    EXPECT_TRUE(QTest::qWaitFor([&] { return lampLabel.accessibleDescription() == state; }));
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget& widget) { widget.installEventFilter(this); }
    int paints = 0;

private:
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

TEST_F(ShownLeds, RedrawInAnUnchangedStatePaintsNothing)
{
    lamp.Redraw();
    waitForFence();
    PaintCounter counter(lampLabel);
    for (int cycle = 0; cycle < 10; ++cycle) {
        lamp.SetOff();
        lamp.Redraw();
    }
    waitForFence();
    EXPECT_EQ(counter.paints, 0);

    lamp.SetOn();
    lamp.Redraw();
    EXPECT_TRUE(QTest::qWaitFor([&] { return centreOnScreen(lampLabel) == StatusLit; }));
    EXPECT_GT(counter.paints, 0);
}

} // namespace
