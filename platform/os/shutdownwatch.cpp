// SPDX-License-Identifier: MIT

#include "platform/os/shutdownwatch.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// Turns two bus signals, logind's PrepareForShutdown and systemd's JobNew, into a single call of
// the shutdown callback. The constructor queues both matches and a Subscribe call without waiting
// for the replies. The loop's process() then runs the handlers, which check the sender before they
// call begun(). A refused request only leaves its words in m_problem, while a failed setup or a
// lost connection drops the slots and the bus.
constexpr const char* SystemdService = "org.freedesktop.systemd1";
constexpr const char* SystemdPath = "/org/freedesktop/systemd1";
constexpr const char* SystemdManager = "org.freedesktop.systemd1.Manager";

bool endsTheSystem(const char* unit)
{
    // Whole names are compared: reboot.target matches, systemd-reboot.service does not.
    for (const char* target :
         {"shutdown.target", "reboot.target", "poweroff.target", "halt.target", "kexec.target"})
        if (std::strcmp(unit, target) == 0)
            return true;
    return false;
}

} // namespace

struct ShutdownWatch::Handlers
{
    static int prepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<ShutdownWatch*>(userdata);
        int starting = 0;
        // The sender is checked before the content is read. logind sends the same signal with
        // false when a shutdown is over or cancelled, which must not count as a start.
        if (self->m_logindOwner.sentByOwner(message) && sd_bus_message_read(message, "b", &starting) >= 0 &&
            starting)
            self->begun("logind prepares for shutdown");
        return 0;
    }

    static int jobNew(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<ShutdownWatch*>(userdata);
        std::uint32_t id = 0;
        const char* job = nullptr;
        const char* unit = nullptr;
        if (self->m_managerOwner.sentByOwner(message) &&
            sd_bus_message_read(message, "uos", &id, &job, &unit) >= 0 && unit && endsTheSystem(unit))
            self->begun(std::string("systemd starts ") + unit);
        return 0;
    }

    // Without these the watch sees less: say so, and go on.
    static int added(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        // Serves the replies to both matches and to Subscribe; a success leaves m_problem alone,
        // and a later error replaces an earlier one.
        if (sd_bus_message_is_method_error(message, nullptr)) {
            const sd_bus_error* error = sd_bus_message_get_error(message);
            static_cast<ShutdownWatch*>(userdata)->m_problem =
                std::string("shutdown watch: ") + (error && error->message ? error->message : "refused");
        }
        return 0;
    }
};

ShutdownWatch::ShutdownWatch(std::function<void(const std::string& how)> onShutdown)
    : m_onShutdown(std::move(onShutdown)), m_bus(&m_problem),
      m_logindOwner(m_bus.get(), "org.freedesktop.login1"), m_managerOwner(m_bus.get(), SystemdService)
{
    if (!m_bus.get())
        return;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal_async(m_bus.get(), &slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                      "org.freedesktop.login1.Manager", "PrepareForShutdown",
                                      Handlers::prepareForShutdown, Handlers::added, this);
    m_prepareForShutdown.reset(slot);
    if (r >= 0)
        r = sd_bus_match_signal_async(m_bus.get(), &slot, SystemdService, SystemdPath, SystemdManager,
                                      "JobNew", Handlers::jobNew, Handlers::added, this);
    // When the second match fails, slot may still hold the first match's pointer, which
    // m_prepareForShutdown already owns; storing it here would release it twice.
    m_jobNew.reset(r >= 0 ? slot : nullptr);
    // systemd sends its job signals only to the clients that subscribed.
    if (r >= 0)
        r = subscribe();
    if (r < 0)
        dropBus(std::string("shutdown watch: ") + std::strerror(-r));
}

int ShutdownWatch::subscribe()
{
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.get(), &call, SystemdService, SystemdPath, SystemdManager,
                                           "Subscribe");
    // The service manager is never started on demand: a bus without one has none.
    if (r >= 0)
        r = sd_bus_message_set_auto_start(call, 0);
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
        r = sd_bus_call_async(m_bus.get(), &slot, call, Handlers::added, this, 0);
    // A queued call holds its own reference, and unref accepts null, so this one line serves
    // success and every failure above.
    sd_bus_message_unref(call);
    m_subscribe.reset(r >= 0 ? slot : nullptr);
    return r;
}

ShutdownWatch::~ShutdownWatch()
{
    dropBus({});
}

void ShutdownWatch::dropBus(std::string why)
{
    if (!why.empty())
        m_problem = std::move(why);
    // The handlers carry this object's pointer, so they are unregistered before the connection is
    // let go.
    m_prepareForShutdown.reset();
    m_jobNew.reset();
    m_subscribe.reset();
    m_bus.close();
}

void ShutdownWatch::process()
{
    m_bus.process(&m_problem);
    // The bus may have closed itself as lost; the slots must go as well, and the empty text keeps
    // the reason just written to m_problem.
    if (!m_bus.get())
        dropBus({});
}

void ShutdownWatch::begun(const std::string& how)
{
    // One shutdown can raise both signals and several jobs. The flag is set before the callback
    // runs, so a second report returns here.
    if (std::exchange(m_begun, true))
        return;
    if (m_onShutdown)
        m_onShutdown(how);
}

} // namespace platform
