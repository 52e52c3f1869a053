// SPDX-License-Identifier: MIT

#include "platform/os/nameowner.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

namespace platform {

namespace {

// Keeps in m_owner the unique connection name behind m_name, fed by the reply to one GetNameOwner
// call and by the change signals. Until either has named an owner m_owner is empty, and
// sentByOwner() refuses and counts what it is asked about.
constexpr const char* BusDriver = "org.freedesktop.DBus";

bool fromBusDriver(sd_bus_message* message)
{
    const char* sender = sd_bus_message_get_sender(message);
    return sender && std::strcmp(sender, BusDriver) == 0;
}

} // namespace

struct NameOwner::Handlers
{
    static int changed(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<NameOwner*>(userdata);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        // An empty third string means that the name has lost its owner: a change from ":1.5" to ""
        // makes sentByOwner() refuse messages until a new owner appears.
        if (fromBusDriver(message) && sd_bus_message_read(message, "sss", &name, &before, &after) >= 0 &&
            name && self->m_name == name)
            self->m_owner = after ? after : "";
        return 0;
    }

    // A change that came first has the last word.
    static int answered(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<NameOwner*>(userdata);
        self->m_asked.reset();
        const char* owner = nullptr;
        if (!sd_bus_message_is_method_error(message, nullptr) &&
            sd_bus_message_read(message, "s", &owner) >= 0 && owner && self->m_owner.empty())
            self->m_owner = owner;
        return 0;
    }
};

NameOwner::NameOwner(sd_bus* bus, std::string name) : m_name(std::move(name))
{
    if (!bus)
        return;
    sd_bus_slot* slot = nullptr;
    const std::string rule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                             "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
                             m_name + "'";
    // The match is requested before the owner is asked for, so that a change between the two is
    // not missed.
    if (sd_bus_add_match_async(bus, &slot, rule.c_str(), Handlers::changed, nullptr, this) >= 0)
        m_changes.reset(slot);
    if (sd_bus_call_method_async(bus, &slot, BusDriver, "/org/freedesktop/DBus", BusDriver, "GetNameOwner",
                                 Handlers::answered, this, "s", m_name.c_str()) >= 0)
        m_asked.reset(slot);
}

bool NameOwner::sentByOwner(sd_bus_message* message)
{
    const char* sender = sd_bus_message_get_sender(message);
    // A sender is a unique name such as ":1.5", so it is compared with m_owner and not with the
    // well-known m_name.
    if (sender && !m_owner.empty() && m_owner == sender)
        return true;
    ++m_impostors;
    return false;
}

} // namespace platform
