// SPDX-License-Identifier: MIT

#include "source/commandline.h"

#include "source/autostart.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <climits>
#include <cstdio>
#include <unistd.h>

namespace commandline {
namespace {

void printError(const QString& text)
{
    std::fprintf(stderr, "tolvane: %s\n", qPrintable(text));
}

int usageError(const QString& text)
{
    printError(text + QStringLiteral("\nTry 'tolvane --help' for more information."));
    return 2;
}

// The autostart entry that the build makes from the installed desktop entry, compiled in.
std::string autostartEntry()
{
    QFile file(QStringLiteral(":/dist/org.tolvane.Tolvane.desktop"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// This program's file, as the kernel knows it: symbolic links resolved.
std::string programPath()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

int runAutostart(const QStringList& values)
{
    if (values.isEmpty()) {
        std::puts(autostart::enabled() ? "on" : "off");
        return 0;
    }
    if (values.size() > 1 || (values[0] != QLatin1String("on") && values[0] != QLatin1String("off"))) {
        return usageError(
            QStringLiteral("--autostart takes on or off, not '%1'").arg(values.join(QLatin1Char(' '))));
    }
    const std::string program = programPath();
    // A program file replaced or removed while running shows as "PATH (deleted)".
    if (program.empty() || access(program.c_str(), X_OK) != 0) {
        printError(QStringLiteral("cannot find this program's file"));
        return 1;
    }
    const std::string entry = autostartEntry();
    if (entry.empty()) {
        printError(QStringLiteral("this build holds no autostart entry"));
        return 1;
    }
    const std::string error = values[0] == QLatin1String("on") ? autostart::enable(entry, program)
                                                               : autostart::disable(entry, program);
    if (!error.empty()) {
        printError(QString::fromStdString(error));
        return 1;
    }
    return 0;
}

} // namespace

std::optional<int> run(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;

    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        // --autostart takes an optional value, which the parser has no form for: it reads it as a
        // positional argument, so the attached form is split the same way.
        if (i > 0 && argument.startsWith(QLatin1String("--autostart="))) {
            arguments << QStringLiteral("--autostart") << argument.mid(12);
            continue;
        }
        arguments << argument;
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Keeps the computer alive through a USB watchdog board."));
    // Qt's own options ("-platform offscreen") are single-dash words.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help and exit."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Show the version and exit."));
    const QCommandLineOption autostartOption(
        QStringLiteral("autostart"),
        QStringLiteral("With on or off, start the program with the desktop session or no longer; alone, "
                       "print on or off."));
    parser.addOptions({help, version, autostartOption});
    parser.addPositionalArgument(QStringLiteral("on|off"), QStringLiteral("The value of --autostart."),
                                 QStringLiteral("[on|off]"));
    // QApplication takes these from the command line itself when the window starts.
    for (const char* name :
         {"platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon",
          "qwindowtitle", "display", "geometry", "style", "stylesheet", "session", "name", "title"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        // The help text names the program from an application object, one without a display: by its name,
        // as its manual does, not by the path it was started with.
        int nameOnly = 1;
        char name[] = "tolvane";
        char* nameArgv[] = {name, nullptr};
        QCoreApplication application(nameOnly, nameArgv);
        std::fputs(qPrintable(parser.helpText() + QStringLiteral("\nSee tolvane(1) for more.\n")), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::puts("tolvane " TOLVANE_VERSION);
        return 0;
    }
    if (parser.isSet(autostartOption))
        return runAutostart(parser.positionalArguments());
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().constFirst()));
    return std::nullopt;
}

} // namespace commandline
