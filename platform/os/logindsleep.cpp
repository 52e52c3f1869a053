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

// Holds a delay inhibitor and follows the sleep signal through asynchronous calls, whose replies
// reach the static handlers while process() serves the bus. An announced sleep starts
// m_preparingPoll, which makes process() read the property again and again. The wake-up signal, a
// reading of false and awake() all lead to wakeUp(), which stops the readings and asks for the
// inhibitor again. A slot stands for each pending call, so resetting it cancels the reply.
// Failures are kept as words in m_problem.
constexpr const char* Login1Service = "org.freedesktop.login1";
constexpr const char* Login1Path = "/org/freedesktop/login1";
constexpr const char* Login1Manager = "org.freedesktop.login1.Manager";
// logind's own delay limit is 5 s by default: a missed wake-up is found about as soon.
constexpr std::chrono::seconds PreparingPoll{3};

// The bus's own message comes first; otherwise r is an errno of either sign, so -13 and 13 give
// the same words.
std::string errorWords(const sd_bus_error* error, int r)
{
    if (error && error->message)
        return error->message;
    return std::strerror(r < 0 ? -r : r);
}

} // namespace

// Each handler gets the object's address back as userdata, so the object must stay where it is
// while a slot is live.
struct LogindSleep::Handlers
{
    static int prepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* self = static_cast<LogindSleep*>(userdata);
        int sleeping = 0;
        // Anyone may send it, to us alone too: only logind's counts.
        if (!self->m_logindOwner.sentByOwner(message) || sd_bus_message_read(message, "b", &sleeping) < 0)
            return 0;
        // The state changes before the callback runs, so an owner that calls release() or awake()
        // from it acts on the new state.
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
        // The call is over: were its slot kept, take() would think an inhibitor still on its way
        // and never ask again.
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
        // An empty m_preparingPoll means that the wake-up was already dealt with, and this answer
        // must not report it twice.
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

// Members are built in the order the header declares them: m_bus is given m_problem, and
// m_logindOwner needs m_bus, so those three must keep their order.
LogindSleep::LogindSleep(std::string why, std::function<void(bool sleeping)> onPrepareForSleep)
    : m_why(std::move(why)), m_onPrepareForSleep(std::move(onPrepareForSleep)), m_bus(&m_problem),
      m_logindOwner(m_bus.get(), Login1Service)
{
    if (!m_bus.get())
        return;
    sd_bus_slot* match = nullptr;
    if (const int r = sd_bus_match_signal_async(m_bus.get(), &match, Login1Service, Login1Path, Login1Manager,
                                                "PrepareForSleep", Handlers::prepareForSleep,
                                                Handlers::matchAdded, this);
        r < 0) {
        // Returning before take() means that no inhibitor delays a sleep that could not be heard
        // of.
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

// An empty why keeps the words already in m_problem. The slots go before the bus they belong to,
// and the poll time goes with them, or deadline() would go on waking the loop. An inhibitor
// already held is not touched here.
void LogindSleep::dropBus(std::string why)
{
    if (!why.empty())
        m_problem = std::move(why);
    m_prepareForSleep.reset();
    m_inhibitCall.reset();
    m_preparingCall.reset();
    m_preparingPoll.reset();
    m_bus.close();
}

std::optional<LogindSleep::Clock::time_point> LogindSleep::deadline() const
{
    const std::optional<Clock::time_point> bus = m_bus.deadline();
    if (!bus)
        return m_preparingPoll;
    // The earlier time wins: a reading due in 3 s comes before a bus timeout in 25 s.
    return m_preparingPoll && *m_preparingPoll < *bus ? m_preparingPoll : bus;
}

void LogindSleep::process()
{
    if (m_preparingPoll && Clock::now() >= *m_preparingPoll) {
        // Set again before the reading, so that one without an answer is followed by another: due
        // at 3 s but run at 3.2 s, the next is due at 6.2 s.
        m_preparingPoll = Clock::now() + PreparingPoll;
        readPreparing();
    }
    m_bus.process(&m_problem);
    if (!m_bus.get())
        dropBus({});
}

void LogindSleep::take()
{
    if (!m_bus.get() || m_inhibitor || m_inhibitCall)
        return;
    sd_bus_message* call = nullptr;
    // r carries the first failure past the later steps, so that the message is released in one
    // place.
    int r = sd_bus_message_new_method_call(m_bus.get(), &call, Login1Service, Login1Path, Login1Manager,
                                           "Inhibit");
    if (r >= 0)
        r = sd_bus_message_append(call, "ssss", "sleep", "Tolvane", m_why.c_str(), "delay");
    sd_bus_slot* slot = nullptr;
    // logind answers at once, or not at all: sd-bus's default bound (25 s) ends a call nobody answers.
    if (r >= 0)
        r = sd_bus_call_async(m_bus.get(), &slot, call, Handlers::inhibited, this, 0);
    // Drops only our own reference; sd-bus keeps one for a call it has queued, and null is
    // accepted when no message was made.
    sd_bus_message_unref(call);
    if (r < 0)
        m_problem = "no inhibitor: " + errorWords(nullptr, r);
    else
        m_inhibitCall.reset(slot);
}

void LogindSleep::readPreparing()
{
    if (!m_bus.get())
        return;
    sd_bus_message* get = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.get(), &get, Login1Service, Login1Path,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0)
        r = sd_bus_message_append(get, "ss", Login1Manager, "PreparingForSleep");
    sd_bus_slot* slot = nullptr;
    // The bound equals the polling interval, 3 s or 3000000 microseconds, so an unanswered reading
    // ends about when the next is due.
    if (r >= 0)
        r = sd_bus_call_async(
            m_bus.get(), &slot, get, Handlers::preparing, this,
            static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(PreparingPoll).count()));
    sd_bus_message_unref(get);
    // A reading still on its way is dropped: the new one answers the same question.
    if (r >= 0)
        m_preparingCall.reset(slot);
}

void LogindSleep::release()
{
    // The pending call goes too, or its reply would set m_inhibitor after the release.
    // m_preparingPoll stays, so the wake-up is still looked for.
    m_inhibitCall.reset();
    m_inhibitor.reset();
}

void LogindSleep::awake()
{
    wakeUp();
}

// Safe to repeat: take() does nothing while an inhibitor is held or on its way, as when the owner
// never released it.
void LogindSleep::wakeUp()
{
    m_preparingPoll.reset();
    m_preparingCall.reset();
    take();
}

} // namespace platform
