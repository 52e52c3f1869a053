// SPDX-License-Identifier: MIT

#include "platform/gui/resources.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QTranslator>

#include <mutex>

namespace platform {

namespace {

const Module* orProgram(const Module* module)
{
    return module ? module : programModule();
}

QJsonDocument readJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll());
}

// gettext's rule: the messages locale is the first of these that is set, and C or POSIX (with any codeset or
// modifier) translates nothing. Qt would follow LANGUAGE there too.
bool untranslatedLocale()
{
    QByteArray name;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        name = qgetenv(variable);
        if (!name.isEmpty())
            break;
    }
    for (const char end : {'.', '@'})
        if (const qsizetype at = name.indexOf(end); at >= 0)
            name.truncate(at);
    return name.isEmpty() || name == "C" || name == "POSIX";
}

} // namespace

const Module* programModule()
{
    static const Module module(QStringLiteral(":/res"));
    return &module;
}

QString resourceText(const char* context, const QString& text)
{
    return text.isEmpty() ? text : QCoreApplication::translate(context, text.toUtf8().constData());
}

QString loadString(const Module* module, unsigned id)
{
    // Read once: the lamps ask for their state's text at every paint. Any thread may ask.
    static std::mutex mutex;
    static QHash<QString, QJsonObject> tables;
    const QString root = orProgram(module)->root();
    QString text;
    {
        std::lock_guard lock(mutex);
        auto found = tables.constFind(root);
        if (found == tables.cend())
            found = tables.insert(root, readJson(root + QStringLiteral("/strings.json")).object());
        text = found->value(QString::number(id)).toString();
    }
    return resourceText("strings", text);
}

QString installTranslations(const Module* module, const QString& name)
{
    if (untranslatedLocale())
        return {};
    // Kept for the life of the process, as the application holds only pointers to them.
    static QTranslator program;
    static QTranslator qt;
    if (!program.load(QLocale::system(), name, QStringLiteral("_"),
                      orProgram(module)->root() + QStringLiteral("/translations")))
        return {};
    QCoreApplication::installTranslator(&program);
    // Qt's texts (the edits' context menus) in the same language, not in another one of the user's list.
    const QLocale language(program.language());
    if (qt.load(language, QStringLiteral("qtbase"), QStringLiteral("_"),
                QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qt);
    return language.name().section(u'_', 0, 0);
}

QImage loadIcon(const Module* module, const QString& name)
{
    static std::mutex mutex;
    static QHash<QString, QImage> pictures;
    const QString path = orProgram(module)->root() + QStringLiteral("/icons/%1.xpm").arg(name);
    std::lock_guard lock(mutex);
    auto found = pictures.constFind(path);
    if (found == pictures.cend())
        found = pictures.insert(path, QImage(path)); // a null image when absent, kept as well
    return *found;
}

QImage loadIcon(const Module* module, unsigned id)
{
    return loadIcon(module, QString::number(id));
}

QJsonObject loadJsonResource(const Module* module, const QString& kind, unsigned id)
{
    return readJson(orProgram(module)->root() + QStringLiteral("/%1/%2.json").arg(kind).arg(id)).object();
}

std::unique_ptr<QMenu> loadMenu(const Module* module, unsigned id)
{
    const QJsonObject resource = loadJsonResource(module, QStringLiteral("menus"), id);
    if (resource.isEmpty())
        return nullptr;
    const QByteArray context = "menu " + QByteArray::number(id);
    auto bar = std::make_unique<QMenu>();
    for (const QJsonValue popupValue : resource.value(QStringLiteral("popups")).toArray()) {
        const QJsonObject popupObject = popupValue.toObject();
        QMenu* popup = bar->addMenu(
            resourceText(context.constData(), popupObject.value(QStringLiteral("title")).toString()));
        for (const QJsonValue itemValue : popupObject.value(QStringLiteral("items")).toArray()) {
            const QJsonObject item = itemValue.toObject();
            if (item.value(QStringLiteral("separator")).toBool()) {
                popup->addSeparator();
                continue;
            }
            QAction* action = popup->addAction(
                resourceText(context.constData(), item.value(QStringLiteral("text")).toString()));
            action->setData(item.value(QStringLiteral("id")).toInt());
        }
    }
    return bar;
}

QMenu* getSubMenu(const QMenu* menu, int index)
{
    if (!menu || index < 0 || index >= menu->actions().size())
        return nullptr;
    return menu->actions().at(index)->menu();
}

unsigned commandId(const QAction* action)
{
    return action ? action->data().toUInt() : 0;
}

} // namespace platform
