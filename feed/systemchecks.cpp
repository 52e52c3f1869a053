// SPDX-License-Identifier: MIT

#include "feed/systemchecks.h"

#include "platform/os/boundedbus.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

namespace feed {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* ManagerService = "org.freedesktop.systemd1";
constexpr const char* ManagerPath = "/org/freedesktop/systemd1";
constexpr const char* ManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* UnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* Properties = "org.freedesktop.DBus.Properties";
constexpr const char* NoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// A string property, or empty with the reason in problem.
std::string stringProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                           Clock::time_point deadline, std::string* problem)
{
    const platform::Message get = platform::newMethodCall(bus, ManagerService, path, Properties, "Get");
    if (!get || sd_bus_message_append(get.get(), "ss", interface, name) < 0) {
        *problem = "out of memory";
        return {};
    }
    const platform::Message reply = platform::callMethod(bus, get, deadline, problem);
    const char* value = nullptr;
    if (!reply)
        return {};
    if (sd_bus_message_read(reply.get(), "v", "s", &value) < 0 || !value) {
        *problem = std::string(name) + " is not a string";
        return {};
    }
    return value;
}

class UnitCheck : public HealthCheck
{
public:
    explicit UnitCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point deadline) override
    {
        std::string problem;
        const platform::Bus bus = platform::openSystemBus(deadline, &problem);
        if (!bus)
            return {false, EHOSTUNREACH, "unit " + spec().target + ": " + problem};
        const std::string state = activeState(bus.get(), deadline, &problem);
        if (state.empty())
            return {false, EIO, "unit " + spec().target + ": " + problem};
        if (state == "failed")
            return {false, EIO, "unit " + spec().target + " has failed"};
        if (state == "active")
            m_wasActive = true;
        else if (m_wasActive && state != "reloading")
            return {false, EIO, "unit " + spec().target + " is " + state + ", no longer active"};
        return {true, 0, "unit " + spec().target + " is " + state};
    }

private:
    // "inactive" for a unit the manager has not loaded: one that was never started, or was stopped and
    // collected.
    std::string activeState(sd_bus* bus, Clock::time_point deadline, std::string* problem) const
    {
        const platform::Message call =
            platform::newMethodCall(bus, ManagerService, ManagerPath, ManagerInterface, "GetUnit");
        if (!call || sd_bus_message_append(call.get(), "s", spec().target.c_str()) < 0) {
            *problem = "out of memory";
            return {};
        }
        std::string errorName;
        const platform::Message reply = platform::callMethod(bus, call, deadline, problem, &errorName);
        if (!reply)
            return errorName == NoSuchUnit ? "inactive" : std::string();
        const char* path = nullptr;
        if (sd_bus_message_read(reply.get(), "o", &path) < 0 || !path) {
            *problem = "GetUnit gave no unit";
            return {};
        }
        return stringProperty(bus, path, UnitInterface, "ActiveState", deadline, problem);
    }

    bool m_wasActive = false;
};

class Pid1Check : public HealthCheck
{
public:
    explicit Pid1Check(const CheckSpec& spec) : HealthCheck(spec) {}

    // Answered by the manager's own event loop: a manager that is stuck does not answer. A machine with no
    // system bus at all (nothing listens on its socket) has nothing to ask it on: that says nothing of the
    // manager, and is no reason to reset a machine that may run without one.
    Probe run(Clock::time_point deadline) override
    {
        std::string problem;
        platform::NoBus why = platform::NoBus::Silent;
        const platform::Bus bus = platform::openSystemBus(deadline, &problem, &why);
        if (!bus && why == platform::NoBus::Unreachable)
            return {true, 0, "the service manager cannot be asked: " + problem};
        if (bus &&
            !stringProperty(bus.get(), ManagerPath, ManagerInterface, "Version", deadline, &problem).empty())
            return {true, 0, "the service manager answers"};
        return {false, ETIMEDOUT, "the service manager does not answer: " + problem};
    }
};

} // namespace

std::unique_ptr<HealthCheck> makeSystemCheck(const CheckSpec& spec)
{
    switch (spec.kind) {
    case CheckKind::Unit:
        return std::make_unique<UnitCheck>(spec);
    case CheckKind::Pid1:
        return std::make_unique<Pid1Check>(spec);
    default:
        return nullptr;
    }
}

bool requestReboot(Clock::time_point deadline, std::string* problem)
{
    const platform::Bus bus = platform::openSystemBus(deadline, problem);
    if (!bus)
        return false;
    const platform::Message call =
        platform::newMethodCall(bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Reboot");
    // Not interactive: nobody is there to answer polkit; the feeder's rule allows it.
    if (!call || sd_bus_message_append(call.get(), "b", 0) < 0) {
        *problem = "out of memory";
        return false;
    }
    return static_cast<bool>(platform::callMethod(bus.get(), call, deadline, problem));
}

} // namespace feed
