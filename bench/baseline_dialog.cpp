// The cost of a minimal Qt program doing the same visible work as Tolvane: a dialog with 17 round
// lamps repainted every 150 ms. cadence.py runs it side by side with the program.
#include <QApplication>
#include <QDialog>
#include <QGridLayout>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <array>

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
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&lamps] {
        for (Lamp* lamp : lamps)
            lamp->toggle();
    });
    timer.start(150);
    dialog.show();
    return app.exec();
}
