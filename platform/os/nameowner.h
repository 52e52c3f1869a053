// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/boundedbus.h"

#include <cstdint>
#include <string>

namespace platform {

// Who owns a well-known name on a bus now, so that a signal is believed only from there: a signal addressed
// to a connection reaches it whatever its match rules say, and sd-bus does not compare a well-known sender
// itself. The owner is asked for once (GetNameOwner) and followed with NameOwnerChanged, both from the bus
// driver, whose name nobody else can send under. Served by the bus's own loop; never waits.
class NameOwner
{
public:
    // bus null: no owner, ever.
    NameOwner(sd_bus* bus, std::string name);
    NameOwner(const NameOwner&) = delete;
    NameOwner& operator=(const NameOwner&) = delete;

    // Whether message comes from the name's owner now; one that does not is counted.
    bool sentByOwner(sd_bus_message* message);
    // How many messages came from anyone else so far.
    std::uint64_t impostors() const { return m_impostors; }

private:
    struct Handlers;
    friend struct Handlers;

    const std::string m_name;
    std::string m_owner;
    std::uint64_t m_impostors = 0;
    BusSlot m_changes;
    BusSlot m_asked;
};

} // namespace platform
