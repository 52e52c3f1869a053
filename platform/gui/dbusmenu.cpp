// SPDX-License-Identifier: MIT

#include "platform/gui/dbusmenu.h"

#include <QDBusMetaType>
#include <QGuiApplication>
#include <QTimerEvent>

namespace platform {

namespace {

// Exports a flat menu over D-Bus: item 0 is the root, and item n is entry n - 1 of the list last
// read. The read callback supplies the entries, and refresh replaces the exported list when they
// differ, raises the revision and, if asked, signals the change. Asking for the root's layout or
// announcing that it will show also starts a timer that repeats the refresh every second. Clicks
// come back by item number and reach the choose callback through click.
constexpr int FollowIntervalMs = 1000;

// Qt marks a mnemonic with '&' ("&&" for the sign itself), the protocol with '_' ("__").
QString protocolLabel(const QString& text)
{
    QString label;
    // "Save && E_xit &Now" becomes "Save & E__xit _Now": a pair is consumed in one step, as ++i
    // moves to the second character before it is used. An '&' at the very end has nothing to mark
    // and is kept as it is.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'_')
            label += QStringLiteral("__");
        else if (text[i] == u'&' && i + 1 < text.size())
            label += text[++i] == u'&' ? QStringLiteral("&") : QStringLiteral("_") + text[i];
        else
            label += text[i];
    }
    return label;
}

QVariantMap filtered(const QVariantMap& properties, const QStringList& names)
{
    // An empty list of names asks for all properties. Otherwise, a name the item does not have is
    // left out without an error.
    if (names.isEmpty())
        return properties;
    QVariantMap kept;
    for (const QString& name : names)
        if (properties.contains(name))
            kept.insert(name, properties.value(name));
    return kept;
}

void registerTypes()
{
    // The static's initializer runs once, however many menus are made. The list types are
    // registered separately because they travel as arguments of their own.
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<QList<DBusMenuItem>>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    // A D-Bus type cannot contain itself, so children travel as variants, each wrapping another
    // layout item. The element type is given explicitly because an empty array needs its signature
    // too.
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const QDBusVariant& child : item.children)
        argument << child;
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    // An item that is reused must not keep its former children.
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children.append(child);
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys)
{
    argument.beginStructure();
    argument << keys.id << keys.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys)
{
    argument.beginStructure();
    argument >> keys.id >> keys.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event)
{
    argument.beginStructure();
    // Fields are read in the order they are written above. All four belong to the structure on the
    // wire, although EventGroup uses only the id and the event's name.
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

DBusMenu::DBusMenu(Read read, Choose choose, QObject* parent)
    : QObject(parent), m_read(std::move(read)), m_choose(std::move(choose))
{
    // QtDBus can only marshal these types once they are registered, so this comes before the menu
    // can serve a call. The entries are not read yet: the first refresh does that.
    registerTypes();
}

QString DBusMenu::textDirection()
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                 : QStringLiteral("ltr");
}

uint DBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                         DBusMenuLayoutItem& layout)
{
    if (parentId == 0) {
        // No signal here: this reply already carries the new layout and revision, and a signal
        // would only make the caller ask again.
        refresh(false);
        m_follow.start(FollowIntervalMs, this);
    }
    // A parent that is not known is answered with the root.
    const int id = knows(parentId) ? parentId : 0;
    layout = {id, propertiesOf(id, propertyNames), {}};
    // Depth 0 asks for the item alone. Entries have no children of their own, so 1, a larger depth
    // and the protocol's -1 for no limit all give the same layout.
    if (id == 0 && recursionDepth != 0)
        for (int child = 1; child <= static_cast<int>(m_entries.size()); ++child)
            layout.children.append(QDBusVariant(
                QVariant::fromValue(DBusMenuLayoutItem{child, propertiesOf(child, propertyNames), {}})));
    return m_revision;
}

QList<DBusMenuItem> DBusMenu::GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames)
{
    QList<DBusMenuItem> items;
    // Unknown ids are left out of the answer, so it can be shorter than the request.
    for (const int id : cut(ids))
        if (knows(id))
            items.append(DBusMenuItem{id, propertiesOf(id, propertyNames)});
    return items;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString& name)
{
    const QVariant value = knows(id) ? propertiesOf(id, {}).value(name) : QVariant();
    // Every call has an answer: a null variant would be no reply at all.
    if (!value.isValid()) {
        if (calledFromDBus())
            sendErrorReply(QDBusError::InvalidArgs,
                           knows(id) ? QStringLiteral("item %1 has no property %2").arg(id).arg(name)
                                     : QStringLiteral("no item %1").arg(id));
        // After an error reply QtDBus does not send this value; it serves a direct call from
        // within the process.
        return QDBusVariant(QString());
    }
    return QDBusVariant(value);
}

void DBusMenu::Event(int id, const QString& eventId, const QDBusVariant&, uint)
{
    // This call has no answer, so an unknown id is ignored here, while EventGroup reports it.
    click(id, eventId);
}

QList<int> DBusMenu::EventGroup(const QList<DBusMenuEvent>& events)
{
    QList<int> unknown;
    for (const DBusMenuEvent& event : cut(events))
        if (!click(event.id, event.eventId))
            unknown.append(event.id);
    return unknown;
}

bool DBusMenu::AboutToShow(int id)
{
    if (id != 0)
        return false;
    // From now on the menu may be open, so changes are followed even when this refresh finds none.
    m_follow.start(FollowIntervalMs, this);
    // Signalled as well: libdbusmenu-glib (xfce4-panel) asks in groups and drops the answer.
    return refresh(true);
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors)
{
    // The menu is read once, for the root, however often it is named.
    QList<int> updatesNeeded;
    bool root = false;
    for (const int id : cut(ids)) {
        if (!knows(id))
            idErrors.append(id);
        else if (id == 0)
            root = true;
    }
    // Done after the loop because AboutToShow can replace the entries, and the ids must all be
    // checked against the list the caller knew.
    if (root && AboutToShow(0))
        updatesNeeded.append(0);
    return updatesNeeded;
}

void DBusMenu::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_follow.timerId())
        refresh(true);
    else
        QObject::timerEvent(event);
}

bool DBusMenu::refresh(bool signal)
{
    std::optional<std::vector<MenuEntry>> fresh = m_read();
    // A popup the owner would not show now (one of its own is open, say) leaves the last one exported.
    if (!fresh || *fresh == m_entries)
        return false;
    // The shape is the number of entries and which of them are separators. While it holds, item
    // numbers keep their places and only properties need sending: if Quit, third of three, turns
    // disabled, changed holds just item 3.
    bool sameShape = fresh->size() == m_entries.size();
    QList<DBusMenuItem> changed;
    for (std::size_t i = 0; sameShape && i < fresh->size(); ++i) {
        sameShape = (*fresh)[i].separator == m_entries[i].separator;
        if ((*fresh)[i] != m_entries[i])
            changed.append(DBusMenuItem{static_cast<int>(i) + 1, {}});
    }
    m_entries = std::move(*fresh);
    // Raised for a change of properties too, and without a signal, so that GetLayout's answer
    // shows that the content is new.
    ++m_revision;
    if (!signal)
        return true;
    if (!sameShape) {
        // Parent 0 makes clients fetch the whole menu again; the list of changed items, cut short
        // at the first mismatch, is not used.
        emit LayoutUpdated(m_revision, 0);
        return true;
    }
    // Filled in only now because propertiesOf reads m_entries, which held the old texts during the
    // comparison.
    for (DBusMenuItem& item : changed)
        item.properties = propertiesOf(item.id, {});
    emit ItemsPropertiesUpdated(changed, {});
    return true;
}

QVariantMap DBusMenu::propertiesOf(int id, const QStringList& names) const
{
    if (id == 0)
        return filtered({{QStringLiteral("children-display"), QStringLiteral("submenu")}}, names);
    // The id must have been checked by the caller: it is turned into an index with no test here.
    // Item 1 is entry 0.
    const MenuEntry& entry = m_entries[static_cast<std::size_t>(id) - 1];
    if (entry.separator)
        return filtered({{QStringLiteral("type"), QStringLiteral("separator")}}, names);
    return filtered({{QStringLiteral("label"), protocolLabel(entry.text)},
                     {QStringLiteral("enabled"), entry.enabled},
                     {QStringLiteral("visible"), true}},
                    names);
}

bool DBusMenu::click(int id, const QString& eventId)
{
    if (!knows(id))
        return false;
    // The result says whether the item exists, not whether anything was chosen. Other events, such
    // as hovering, and events on the root are accepted and do nothing.
    if (id == 0 || eventId != QLatin1String("clicked"))
        return true;
    const MenuEntry& entry = m_entries[static_cast<std::size_t>(id) - 1];
    // A client may still send a click for an entry that has since been disabled, so the state is
    // checked here as well.
    if (!entry.separator && entry.enabled)
        m_choose(entry.command);
    return true;
}

} // namespace platform
