// SPDX-License-Identifier: MIT

#include "platform/os/threadpriority.h"

#include "platform/os/boundedbus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* RealtimeKitService = "org.freedesktop.RealtimeKit1";
constexpr const char* RealtimeKitPath = "/org/freedesktop/RealtimeKit1";
constexpr std::chrono::microseconds RealtimeKitTimeout{500'000};
// A modest real-time priority is enough to be woken ahead of ordinary work.
constexpr int WantedRealtimePriority = 10;
constexpr int WantedNice = -10;

Message newCall(sd_bus* bus, const char* interface, const char* method)
{
    return newMethodCall(bus, RealtimeKitService, RealtimeKitPath, interface, method);
}

// The reply within RealtimeKit's bound; null, with the error's words in problem, without one.
Message callRealtimeKit(sd_bus* bus, const Message& call, std::string* problem)
{
    // The limit starts anew for each call: opening the bus, two properties and the final request
    // have 0.5 s each, about 2 s in all.
    return callMethod(bus, call, Clock::now() + RealtimeKitTimeout, problem);
}

// A numeric property of RealtimeKit's, whichever integer type it comes as.
std::optional<std::int64_t> realtimeKitProperty(sd_bus* bus, const char* name)
{
    const Message get = newCall(bus, "org.freedesktop.DBus.Properties", "Get");
    std::string ignored;
    // The service name doubles as the name of the interface that holds the property.
    if (!get || sd_bus_message_append(get.get(), "ss", RealtimeKitService, name) < 0)
        return std::nullopt;
    const Message reply = callRealtimeKit(bus, get, &ignored);
    char type = 0;
    const char* contents = nullptr;
    // Get answers with a variant; only a one-character signature goes on, so "x" is entered and
    // "ax" is refused.
    if (!reply || sd_bus_message_peek_type(reply.get(), &type, &contents) <= 0 || type != 'v' || !contents ||
        std::strlen(contents) != 1 || sd_bus_message_enter_container(reply.get(), 'v', contents) < 0)
        return std::nullopt;
    union {
        std::int32_t i;
        std::uint32_t u;
        std::int64_t x;
        std::uint64_t t;
    } value{};
    // Only these four types are read, as each has a union member of its size; the switch then
    // reads the member that was filled.
    if (!std::strchr("iuxt", contents[0]) || sd_bus_message_read_basic(reply.get(), contents[0], &value) <= 0)
        return std::nullopt;
    switch (contents[0]) {
    case 'i':
        return value.i;
    case 'u':
        return value.u;
    case 'x':
        return value.x;
    case 't':
        // A value above INT64_MAX is capped, since a plain cast would make it negative and the
        // caller would refuse it.
        return value.t > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                               : static_cast<std::int64_t>(value.t);
    default:
        return std::nullopt;
    }
}

// Real-time from RealtimeKit; false, with the reason in problem, when it is not to be had.
bool realtimeFromRealtimeKit(pid_t thread, std::string* got, std::string* problem)
{
    const Bus bus = openSystemBus(Clock::now() + RealtimeKitTimeout, problem);
    if (!bus)
        return false;
    const std::optional<std::int64_t> maxPriority = realtimeKitProperty(bus.get(), "MaxRealtimePriority");
    const std::optional<std::int64_t> maxRealtimeUsec = realtimeKitProperty(bus.get(), "RTTimeUSecMax");
    // Real-time priorities start at 1, and a negative time would turn into a huge limit in the
    // unsigned rlim_t below.
    if (!maxPriority || !maxRealtimeUsec || *maxPriority < 1 || *maxRealtimeUsec < 0) {
        *problem = "RealtimeKit not available";
        return false;
    }
    // RealtimeKit grants only to a process whose real-time CPU time is limited within its own bound.
    const auto limit = static_cast<rlim_t>(*maxRealtimeUsec);
    rlimit rtTime{};
    // Only a hard limit above the bound is changed: with a bound of 200000, unlimited becomes
    // 200000 and 100000 stays. The limit covers the whole process and is not restored if the
    // request below fails.
    if (getrlimit(RLIMIT_RTTIME, &rtTime) != 0 || rtTime.rlim_max > limit) {
        rtTime = {limit, limit};
        if (setrlimit(RLIMIT_RTTIME, &rtTime) != 0) {
            *problem = std::string("RLIMIT_RTTIME: ") + std::strerror(errno);
            return false;
        }
    }
    // A maximum of 20 gives 10, and a maximum of 5 gives 5.
    const int priority = static_cast<int>(std::min<std::int64_t>(*maxPriority, WantedRealtimePriority));
    const Message make = newCall(bus.get(), RealtimeKitService, "MakeThreadRealtime");
    if (!make || sd_bus_message_append(make.get(), "tu", static_cast<std::uint64_t>(thread),
                                       static_cast<std::uint32_t>(priority)) < 0) {
        *problem = "RealtimeKit: out of memory";
        return false;
    }
    std::string error;
    if (!callRealtimeKit(bus.get(), make, &error)) {
        *problem = "RealtimeKit: " + error;
        return false;
    }
    *got = "real-time priority " + std::to_string(priority) + " (RealtimeKit)";
    return true;
}

// A better nice value for that thread alone, as far as RLIMIT_NICE or a capability allows.
bool betterNice(pid_t thread, std::string* got)
{
    rlimit niceLimit{};
    // RLIMIT_NICE counts upwards from 0 to 40 while nice runs downwards, so the lowest nice
    // allowed is 20 minus the limit: 25 gives -5, 0 gives 20. The cap at 40 comes before the cast
    // to keep large limits within int.
    const int floor = getrlimit(RLIMIT_NICE, &niceLimit) == 0 && niceLimit.rlim_cur != RLIM_INFINITY
                          ? 20 - static_cast<int>(std::min<rlim_t>(niceLimit.rlim_cur, 40))
                          : -20;
    // The value within the limit is tried first, then the wanted one, which a capability may still
    // allow. With limit 25 that is -5, then -10; with limit 0 the first is 20, which the test
    // below skips.
    for (const int nice : {std::max(WantedNice, floor), WantedNice}) {
        // On Linux a thread id given to PRIO_PROCESS changes that thread alone.
        if (nice < 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(thread), nice) == 0) {
            *got = "nice " + std::to_string(nice);
            return true;
        }
    }
    return false;
}

} // namespace

// Tries RealtimeKit, then nice, and stops at the first that succeeds; got is filled only on
// success. The initial problem text stands when RealtimeKit is not asked, giving "normal priority
// (no system bus answers; no better nice value allowed)" if nice fails too; otherwise the failed
// RealtimeKit attempt supplies the reason.
std::string raiseThreadPriority(pid_t thread, bool askRealtimeKit)
{
    std::string got;
    std::string problem = "no system bus answers";
    if ((askRealtimeKit && realtimeFromRealtimeKit(thread, &got, &problem)) || betterNice(thread, &got))
        return got;
    return "normal priority (" + problem + "; no better nice value allowed)";
}

} // namespace platform
