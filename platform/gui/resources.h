// SPDX-License-Identifier: MIT

#pragma once

#include <QImage>
#include <QJsonObject>
#include <QString>

#include <memory>

class QAction;
class QMenu;

namespace platform {

// A set of numbered resources, as a program module carries them: texts, icons, menus and dialog
// templates. The program's own live in its Qt resources under ":/res"; a test can make a module of its
// own. Layout under the root: strings.json ({"130": "text", ...}), icons/<id>.xpm, menus/<id>.json,
// dialogs/<id>.json.
class Module
{
public:
    explicit Module(QString root) : m_root(std::move(root)) {}
    const QString& root() const { return m_root; }

private:
    QString m_root;
};

// The program's own module: what a null module stands for everywhere.
const Module* programModule();

// The text with that number; empty when there is none.
QString loadString(const Module* module, unsigned id);

// The picture of the icon with that number or name (icons/<name>.xpm); a null image when there is none.
// Safe on any thread (an image, not a pixmap) and cheap to call again: pictures are read once and kept.
QImage loadIcon(const Module* module, const QString& name);
QImage loadIcon(const Module* module, unsigned id);

// A menu resource: a bar of popups, each popup's actions carrying their command number as data
// (an int); separators are separator actions. Null when there is none. The caller owns it.
std::unique_ptr<QMenu> loadMenu(const Module* module, unsigned id);

// The command number of a menu action, or 0 for none.
unsigned commandId(const QAction* action);

// A JSON resource of the given kind ("menus", "dialogs"); empty when absent or unreadable.
QJsonObject loadJsonResource(const Module* module, const QString& kind, unsigned id);

} // namespace platform
