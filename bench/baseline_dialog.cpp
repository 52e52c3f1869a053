// SPDX-License-Identifier: MIT

// The cost of a minimal Qt program doing the same visible work as Tolvane: a dialog with 17 round
// lamps and a hex view of 128 bytes repainted every 150 ms, and a tray icon that blinks. cadence.py runs
// it side by side with the program.
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>

namespace {

class Lamp : public QWidget
{
public:
    explicit Lamp(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }
    void toggle()
    {
        m_on = !m_on;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setBrush(m_on ? Qt::green : Qt::darkGreen);
        painter.drawEllipse(QRectF(0, 0, width() - 1, height() - 1));
    }

private:
    bool m_on = false;
};

// 128 bytes as two-digit hex in eight rows, drawn afresh on every repaint, as a plain Qt view would.
class HexView : public QWidget
{
public:
    explicit HexView(QWidget* parent) : QWidget(parent) { setFixedSize(440, 132); }
    void advance()
    {
        // As the board's time-left bytes do: a few bytes change on every cycle.
        ++m_bytes[22];
        --m_bytes[23];
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        for (int i = 0; i < 128; ++i) {
            painter.setPen(i < 64 ? Qt::green : Qt::yellow);
            painter.drawText(QPoint(20 + (i % 16) * 25, 15 + (i / 16) * 15),
                             QString::asprintf("%02X", m_bytes[static_cast<std::size_t>(i)]));
        }
    }

private:
    std::array<std::uint8_t, 128> m_bytes{};
};

QIcon filledIcon(const QColor& colour)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("baseline"));
    auto* layout = new QGridLayout(&dialog);
    // One status lamp and 16 input lamps, as in the program's window.
    std::array<Lamp*, 17> lamps{};
    for (int i = 0; i < 17; ++i) {
        lamps[static_cast<std::size_t>(i)] = new Lamp(&dialog);
        layout->addWidget(lamps[static_cast<std::size_t>(i)], i / 9, i % 9);
    }
    auto* view = new HexView(&dialog);
    layout->addWidget(view, 2, 0, 1, 9);
    const QIcon idle = filledIcon(Qt::darkRed);
    const QIcon active = filledIcon(Qt::red);
    QSystemTrayIcon tray(idle);
    tray.show();
    bool lit = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (Lamp* lamp : lamps)
            lamp->toggle();
        view->advance();
        lit = !lit;
        tray.setIcon(lit ? active : idle);
    });
    timer.start(150);
    dialog.show();
    return app.exec();
}
