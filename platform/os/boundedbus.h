// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace platform {

// sd-bus's objects, owned. Then blocking calls for a thread that may wait, but never past its deadline:
// sd_bus_call bounds only the call, not the connection's authentication and Hello before it, which last as
// long as a silent bus stays so.
struct BusClose
{
    // No flush: nothing is left to send once the calls are answered, and a flush has no bound.
    void operator()(sd_bus* bus) const;
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref
{
    void operator()(sd_bus_message* message) const;
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A match or a call on its way, dropped with its owner.
struct BusSlotUnref
{
    void operator()(sd_bus_slot* slot) const;
};
using BusSlot = std::unique_ptr<sd_bus_slot, BusSlotUnref>;

// Why there is no bus: nobody listens where it should be, or someone does but does not answer.
enum class NoBus
{
    Unreachable,
    Silent,
};

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set), greeted by the deadline; null, with the reason in words
// in problem (and as a value in why, when given), otherwise.
Bus openSystemBus(std::chrono::steady_clock::time_point deadline, std::string* problem, NoBus* why = nullptr);
// A new method call, or null when sd-bus cannot make one.
Message newMethodCall(sd_bus* bus, const char* service, const char* path, const char* interface,
                      const char* method);
// The reply by the deadline; null, with the error's words in problem (and its D-Bus name in errorName, when
// given and the error has one), without one.
Message callMethod(sd_bus* bus, const Message& call, std::chrono::steady_clock::time_point deadline,
                   std::string* problem, std::string* errorName = nullptr);

// When sd-bus wants process() called even if its descriptor stays quiet (a call's bound), for a poll loop;
// none when it does not.
std::optional<std::chrono::steady_clock::time_point> busDeadline(sd_bus* bus);

} // namespace platform
