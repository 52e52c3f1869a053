// SPDX-License-Identifier: MIT

#include "platform/os/boundedbus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0 means the deadline has really passed: 0.4 µs left gives 1, while 3 µs overdue
// gives 0 instead of wrapping to a huge unsigned wait.
std::uint64_t microsecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// Drives the connection's authentication and Hello step by step, so that each sleep is bounded by
// what is left until the deadline.
bool waitUntilReady(sd_bus* bus, Clock::time_point deadline)
{
    for (;;) {
        int r = sd_bus_is_ready(bus);
        // Positive is ready, negative is a failed connection; only 0, still connecting, goes on.
        if (r != 0)
            return r > 0;
        r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return false;
        // Something was handled, and that may have made the bus ready, so look again before
        // sleeping.
        if (r > 0)
            continue;
        const std::uint64_t left = microsecondsUntil(deadline);
        // A wait that merely times out returns 0 and loops; the next round then finds no time
        // left.
        if (left == 0 || sd_bus_wait(bus, left) < 0)
            return false;
    }
}

} // namespace

void BusClose::operator()(sd_bus* bus) const
{
    sd_bus_close_unref(bus);
}

void MessageUnref::operator()(sd_bus_message* message) const
{
    sd_bus_message_unref(message);
}

void BusSlotUnref::operator()(sd_bus_slot* slot) const
{
    sd_bus_slot_unref(slot);
}

Bus openSystemBus(Clock::time_point deadline, std::string* problem, NoBus* why)
{
    const auto fail = [&](NoBus reason) {
        *problem = reason == NoBus::Silent ? "no system bus answers" : "system bus unreachable";
        if (why)
            *why = reason;
        return nullptr;
    };
    sd_bus* opened = nullptr;
    if (sd_bus_open_system(&opened) < 0)
        return Bus(fail(NoBus::Unreachable));
    // Owned from here on, so the failing return below closes the connection too.
    Bus bus(opened);
    // A connection still open after the wait failed has a peer that did not finish the greeting; a
    // closed one was refused or lost.
    if (!waitUntilReady(bus.get(), deadline))
        return Bus(fail(sd_bus_is_open(bus.get()) > 0 ? NoBus::Silent : NoBus::Unreachable));
    return bus;
}

Message newMethodCall(sd_bus* bus, const char* service, const char* path, const char* interface,
                      const char* method)
{
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, service, path, interface, method) < 0)
        return nullptr;
    return Message(call);
}

Message callMethod(sd_bus* bus, const Message& call, Clock::time_point deadline, std::string* problem,
                   std::string* errorName)
{
    // sd-bus takes 0 as its default of 25 s: a deadline already past still gets a bound.
    const std::uint64_t left = std::max<std::uint64_t>(microsecondsUntil(deadline), 1);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, call.get(), left, &error, &reply);
    if (r < 0) {
        *problem = error.message ? error.message : std::strerror(-r);
        if (errorName && error.name)
            *errorName = error.name;
    }
    // Frees the message and name, which is why both were copied into strings first.
    sd_bus_error_free(&error);
    return Message(r < 0 ? nullptr : reply);
}

std::optional<Clock::time_point> busDeadline(sd_bus* bus)
{
    std::uint64_t due = UINT64_MAX;
    if (!bus || sd_bus_get_timeout(bus, &due) <= 0 || due == UINT64_MAX)
        return std::nullopt;
    // sd-bus counts in CLOCK_MONOTONIC microseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    // Only the difference is carried over to Clock: due 5000300 at 5000000 gives 300 µs from now,
    // and a time already past gives now.
    return Clock::now() + std::chrono::microseconds(due > nowUsec ? due - nowUsec : 0);
}

} // namespace platform
