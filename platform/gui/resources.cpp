// SPDX-License-Identifier: MIT

#include "platform/gui/resources.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>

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

} // namespace

const Module* programModule()
{
    static const Module module(QStringLiteral(":/res"));
    return &module;
}

QString loadString(const Module* module, unsigned id)
{
    const QJsonObject table = readJson(orProgram(module)->root() + QStringLiteral("/strings.json")).object();
    return table.value(QString::number(id)).toString();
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
    auto bar = std::make_unique<QMenu>();
    for (const QJsonValue popupValue : resource.value(QStringLiteral("popups")).toArray()) {
        const QJsonObject popupObject = popupValue.toObject();
        QMenu* popup = bar->addMenu(popupObject.value(QStringLiteral("title")).toString());
        for (const QJsonValue itemValue : popupObject.value(QStringLiteral("items")).toArray()) {
            const QJsonObject item = itemValue.toObject();
            if (item.value(QStringLiteral("separator")).toBool()) {
                popup->addSeparator();
                continue;
            }
            QAction* action = popup->addAction(item.value(QStringLiteral("text")).toString());
            action->setData(item.value(QStringLiteral("id")).toInt());
        }
    }
    return bar;
}

unsigned commandId(const QAction* action)
{
    return action ? action->data().toUInt() : 0;
}

} // namespace platform
