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
// dialogs/<id>.json, and the catalogs of their translations, translations/<name>_<language>.qm.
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

// The text with that number, in the language of the installed translation (context "strings"); empty when
// there is none. Any thread may ask: the table is read once and kept.
QString loadString(const Module* module, unsigned id);

// A text of a resource in the installed translation. Contexts: "strings", "menu <id>", "dialog <id>".
QString resourceText(const char* context, const QString& text);

// The user's language for the texts, taken once at start: the first of the system's UI languages (LANGUAGE,
// else LC_ALL, LC_MESSAGES, LANG) for which the module has a catalog
// <root>/translations/<name>_<language>.qm. That catalog is installed, and Qt's own of the same language from
// Qt's translations folder. None under the C or POSIX locale, whatever LANGUAGE says, as with gettext; nor
// when no language matches: the texts then stay as the resources hold them. Returns the language taken
// ("ru"), or an empty text.
QString installTranslations(const Module* module, const QString& name);

// The picture of the icon with that number or name (icons/<name>.xpm); a null image when there is none.
// Safe on any thread (an image, not a pixmap) and cheap to call again: pictures are read once and kept.
QImage loadIcon(const Module* module, const QString& name);
QImage loadIcon(const Module* module, unsigned id);

// A menu resource: a bar of popups, each popup's actions carrying their command number as data
// (an int); separators are separator actions. Null when there is none. The caller owns it. Its texts are
// translated in the context "menu <id>".
std::unique_ptr<QMenu> loadMenu(const Module* module, unsigned id);

// GetSubMenu: the popup at that place in the menu bar, or null (also for a null menu).
QMenu* getSubMenu(const QMenu* menu, int index);

// The command number of a menu action, or 0 for none.
unsigned commandId(const QAction* action);

// A JSON resource of the given kind ("menus", "dialogs"); empty when absent or unreadable.
QJsonObject loadJsonResource(const Module* module, const QString& kind, unsigned id);

} // namespace platform
