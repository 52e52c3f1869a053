// SPDX-License-Identifier: MIT

#pragma once

// A system bus of a test's own, for the pieces that speak to it over sd-bus, and what its fake services
// need to be served on it.

#include "tests/support/childprocess.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

// A bus daemon on the socket dir/name, answering once it has said where it listens. Its session
// configuration lets anyone own any name, logind's and RealtimeKit's among them.
class PrivateBus
{
public:
    PrivateBus(const std::string& dir, const std::string& name)
        : m_address("unix:path=" + dir + "/" + name), m_out(dir + "/" + name + ".out"),
          m_daemon("/usr/bin/dbus-daemon",
                   {"--session", "--nofork", "--address=" + m_address, "--print-address=1"}, {},
                   ChildProcess::OutputFiles{m_out, dir + "/" + name + ".err"})
    {
        if (!waitUntil([this] { return !readText(m_out).empty(); }, std::chrono::seconds(10)))
            throw std::runtime_error("the bus daemon did not start");
    }

    const std::string& address() const { return m_address; }
    void stop() { m_daemon.signal(SIGSTOP); }
    void kill() { m_daemon.kill(); }

private:
    std::string m_address;
    std::string m_out;
    ChildProcess m_daemon;
};

// DBUS_SYSTEM_BUS_ADDRESS names the given bus for the life of the object.
class SystemBusAddress
{
public:
    explicit SystemBusAddress(const std::string& address)
    {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            m_previous = previous;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAddress()
    {
        if (m_previous)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previous->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;

private:
    std::optional<std::string> m_previous;
};

struct BusClose
{
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct SlotUnref
{
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A client connection to the bus at address, its Hello done.
inline Bus connectTo(const std::string& address)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        throw std::runtime_error("sd_bus_new");
    Bus owned(bus);
    const char* unique = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 || sd_bus_get_unique_name(bus, &unique) < 0)
        throw std::runtime_error("cannot connect to " + address);
    return owned;
}

// A fake service's bus with an object at path that serves vtable, owning name.
inline std::pair<Bus, Slot> serve(const std::string& address, const char* name, const char* path,
                                  const char* interface, const sd_bus_vtable* vtable, void* userdata)
{
    Bus bus = connectTo(address);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus.get(), &slot, path, interface, vtable, userdata) < 0)
        throw std::runtime_error(std::string("cannot serve ") + path);
    Slot object(slot);
    if (sd_bus_request_name(bus.get(), name, 0) < 0)
        throw std::runtime_error(std::string("cannot own ") + name);
    return {std::move(bus), std::move(object)};
}

} // namespace testsupport
