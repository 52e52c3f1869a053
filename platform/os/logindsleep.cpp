// SPDX-License-Identifier: MIT

#include "platform/os/logindsleep.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <utility>

namespace platform {

namespace {

constexpr const char* Login1Service = "org.freedesktop.login1";
constexpr const char* Login1Path = "/org/freedesktop/login1";
constexpr const char* Login1Manager = "org.freedesktop.login1.Manager";
// logind's own delay limit is 5 s by default: a missed wake-up is found about as soon.
constexpr std::chrono::seconds PreparingPoll{3};

std::string errorWords(const sd_bus_error* error, int r)
{
    if (error && error->message)
        return error->message;
    return std::strerror(r < 0 ? -r : r);
}

} // namespace

struct LogindSleep::Handlers
{
    static int prepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSleep*>(userdata);
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0)
            return 0;
        if (sleeping)
            self->m_preparingPoll = Clock::now() + PreparingPoll;
        else
            self->wakeUp();
        if (self->m_onPrepareForSleep)
            self->m_onPrepareForSleep(sleeping != 0);
        return 0;
    }

    static int matchAdded(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        // Without the match no sleep is ever announced: say so, and go on without it.
        if (sd_bus_message_is_method_error(message, nullptr))
            static_cast<LogindSleep*>(userdata)->m_problem =
                "no PrepareForSleep: " + errorWords(sd_bus_message_get_error(message), 0);
        return 0;
    }

    static int inhibited(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSleep*>(userdata);
        self->m_inhibitCall.reset();
        // Without logind, or refused by it: the machine sleeps as it would without the program.
        if (sd_bus_message_is_method_error(message, nullptr)) {
            self->m_problem = "no inhibitor: " + errorWords(sd_bus_message_get_error(message), 0);
            return 0;
        }
        int fd = -1;
        if (const int r = sd_bus_message_read(message, "h", &fd); r < 0) {
            self->m_problem = "no inhibitor: " + errorWords(nullptr, r);
            return 0;
        }
        // A copy of our own: the message's copy closes with the message.
        self->m_inhibitor.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        return 0;
    }

    static int preparing(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSleep*>(userdata);
        self->m_preparingCall.reset();
        int stillPreparing = 1;
        // No answer says nothing: the next reading may.
        if (sd_bus_message_is_method_error(message, nullptr) || !self->m_preparingPoll ||
            sd_bus_message_read(message, "v", "b", &stillPreparing) < 0 || stillPreparing)
            return 0;
        self->wakeUp();
        if (self->m_onPrepareForSleep)
            self->m_onPrepareForSleep(false);
        return 0;
    }
};

void LogindSleep::SlotUnref::operator()(sd_bus_slot* slot) const
{
    sd_bus_slot_unref(slot);
}

LogindSleep::LogindSleep(std::string why, std::function<void(bool sleeping)> onPrepareForSleep)
    : m_why(std::move(why)), m_onPrepareForSleep(std::move(onPrepareForSleep))
{
    // Only starts connecting: authentication and Hello happen in process(), and what is sent before
    // waits in sd-bus's queue.
    if (const int r = sd_bus_open_system(&m_bus); r < 0) {
        m_bus = nullptr;
        m_problem = "no system bus: " + errorWords(nullptr, r);
        return;
    }
    sd_bus_slot* match = nullptr;
    if (const int r = sd_bus_match_signal_async(m_bus, &match, Login1Service, Login1Path, Login1Manager,
                                                "PrepareForSleep", Handlers::prepareForSleep,
                                                Handlers::matchAdded, this);
        r < 0) {
        dropBus("no PrepareForSleep: " + errorWords(nullptr, r));
        return;
    }
    m_prepareForSleep.reset(match);
    take();
}

LogindSleep::~LogindSleep()
{
    dropBus({});
}

void LogindSleep::dropBus(std::string why)
{
    if (!why.empty())
        m_problem = std::move(why);
    m_prepareForSleep.reset();
    m_inhibitCall.reset();
    m_preparingCall.reset();
    m_preparingPoll.reset();
    // No flush: it has no bound, and nothing queued matters once the object goes.
    if (m_bus)
        sd_bus_close_unref(std::exchange(m_bus, nullptr));
}

int LogindSleep::fd() const
{
    const int fd = m_bus ? sd_bus_get_fd(m_bus) : -1;
    return fd < 0 ? -1 : fd;
}

short LogindSleep::events() const
{
    const int events = m_bus ? sd_bus_get_events(m_bus) : 0;
    return static_cast<short>(events < 0 ? 0 : events);
}

std::optional<LogindSleep::Clock::time_point> LogindSleep::deadline() const
{
    std::optional<Clock::time_point> due = m_preparingPoll;
    std::uint64_t busDue = UINT64_MAX;
    if (!m_bus || sd_bus_get_timeout(m_bus, &busDue) <= 0 || busDue == UINT64_MAX)
        return due;
    // sd-bus counts in CLOCK_MONOTONIC microseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const auto nowUsec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    const Clock::time_point bus =
        Clock::now() + std::chrono::microseconds(busDue > nowUsec ? busDue - nowUsec : 0);
    return due && *due < bus ? *due : bus;
}

void LogindSleep::process()
{
    if (m_preparingPoll && Clock::now() >= *m_preparingPoll) {
        m_preparingPoll = Clock::now() + PreparingPoll;
        readPreparing();
    }
    while (m_bus) {
        const int r = sd_bus_process(m_bus, nullptr);
        if (r == 0)
            break;
        if (r < 0) {
            // Closed once sd-bus has failed the calls on their way and said so.
            if (sd_bus_is_open(m_bus) <= 0)
                dropBus("system bus lost: " + errorWords(nullptr, r));
            else
                m_problem = "system bus: " + errorWords(nullptr, r);
            break;
        }
    }
}

void LogindSleep::take()
{
    if (!m_bus || m_inhibitor || m_inhibitCall)
        return;
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &call, Login1Service, Login1Path, Login1Manager, "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", "sleep", "Tolvane", m_why.c_str(), "delay");
    sd_bus_slot* slot = nullptr;
    // logind answers at once, or not at all: sd-bus's default bound (25 s) ends a call nobody answers.
    if (r >= 0)
        r = sd_bus_call_async(m_bus, &slot, call, Handlers::inhibited, this, 0);
    sd_bus_message_unref(call);
    if (r < 0)
        m_problem = "no inhibitor: " + errorWords(nullptr, r);
    else
        m_inhibitCall.reset(slot);
}

void LogindSleep::readPreparing()
{
    if (!m_bus)
        return;
    sd_bus_message* get = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &get, Login1Service, Login1Path,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0)
        r = sd_bus_message_append(get, "ss", Login1Manager, "PreparingForSleep");
    sd_bus_slot* slot = nullptr;
    if (r >= 0)
        r = sd_bus_call_async(
            m_bus, &slot, get, Handlers::preparing, this,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(PreparingPoll).count()));
    sd_bus_message_unref(get);
    // A reading still on its way is dropped: the new one answers the same question.
    if (r >= 0)
        m_preparingCall.reset(slot);
}

void LogindSleep::release()
{
    m_inhibitCall.reset();
    m_inhibitor.reset();
}

void LogindSleep::awake()
{
    wakeUp();
}

void LogindSleep::wakeUp()
{
    m_preparingPoll.reset();
    m_preparingCall.reset();
    take();
}

} // namespace platform
