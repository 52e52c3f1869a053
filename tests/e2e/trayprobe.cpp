// SPDX-License-Identifier: MIT

// A window with a tray icon for the end-to-end tray test, until the program's own window has one.
// Usage: trayprobe TOOLTIP. Writes a line per event on standard output: "shown 0|1" after the icon is
// made, "message MSG WPARAM LPARAM" for each window message but "TaskbarCreated", on which it adds its
// icon again as the program's window does and writes "taskbar created, shown 0|1", "changed 0|1",
// "deleted". Reads commands on standard input: "change ICON TOOLTIP", "delete", "quit".
#include "platform/gui/windowmessage.h"
#include "source/notifyicon.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

const platform::Module trayModule(QStringLiteral(":/trayres"));

void say(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

class ProbeWindow : public QWidget
{
public:
    explicit ProbeWindow(const QString& tip)
        : m_icon(std::make_unique<CNotifyIcon>(this, 143, WM_TRAYNOTIFY, &trayModule, &tip)), m_tip(tip),
          m_commands(STDIN_FILENO, QSocketNotifier::Read)
    {
        say(QStringLiteral("shown %1").arg(m_icon->IsShown()));
        connect(&m_commands, &QSocketNotifier::activated, this, [this] { readCommands(); });
    }

protected:
    bool event(QEvent* event) override
    {
        if (event->type() != platform::WindowMessage::eventType())
            return QWidget::event(event);
        const auto* message = static_cast<const platform::WindowMessage*>(event);
        if (message->message() == platform::registerWindowMessage("TaskbarCreated") && m_icon) {
            say(QStringLiteral("taskbar created, shown %1")
                    .arg(m_icon->ChangeIcon(&trayModule, m_iconName, &m_tip)));
            return true;
        }
        say(QStringLiteral("message %1 %2 %3")
                .arg(message->message())
                .arg(message->wParam())
                .arg(message->lParam()));
        return true;
    }

private:
    void readCommands()
    {
        char buffer[512];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            QCoreApplication::quit();
            return;
        }
        m_input.append(buffer, got);
        for (qsizetype end = m_input.indexOf('\n'); end >= 0; end = m_input.indexOf('\n')) {
            run(QString::fromUtf8(m_input.left(end)));
            m_input.remove(0, end + 1);
        }
    }

    void run(const QString& command)
    {
        const QStringList words = command.split(QLatin1Char(' '));
        if (words.value(0) == QLatin1String("change") && m_icon) {
            m_iconName = words.value(1);
            m_tip = command.section(QLatin1Char(' '), 2);
            say(QStringLiteral("changed %1").arg(m_icon->ChangeIcon(&trayModule, m_iconName, &m_tip)));
        } else if (words.value(0) == QLatin1String("delete")) {
            m_icon.reset();
            say(QStringLiteral("deleted"));
        } else if (words.value(0) == QLatin1String("quit")) {
            QCoreApplication::quit();
        }
    }

    std::unique_ptr<CNotifyIcon> m_icon;
    QString m_iconName = QStringLiteral("143");
    QString m_tip;
    QSocketNotifier m_commands;
    QByteArray m_input;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ProbeWindow window(QString::fromUtf8(argc > 1 ? argv[1] : ""));
    return QApplication::exec();
}
