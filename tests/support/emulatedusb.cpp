// SPDX-License-Identifier: MIT

#include "tests/support/emulatedusb.h"

#include "platform/os/uniquefd.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets a unique_ptr own one GObject reference. A GRef adopts the reference it is given and takes
// none itself, so a borrowed pointer needs g_object_ref first, as submit does with its client.
struct GObjectUnref
{
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T> using GRef = std::unique_ptr<T, GObjectUnref>;

// A transfer moves from inFlight to completed when its outcome is known, and is destroyed when the
// driver reaps it or closes its descriptor. It can only be moved, because it owns references.
struct Urb
{
    // Finds the URB again after the mutex was released; an iterator may have died by then, and the
    // driver may reuse the same URB address.
    std::uint64_t id;
    // The reference held here lets forgetClosedDescriptors still ask whether the client is
    // connected, and keeps its address from being reused while discard and reap compare by
    // pointer.
    GRef<UMockdevIoctlClient> client;
    GRef<UMockdevIoctlData> data; // the URB as resolved at submission, handed back when reaped
    bool in;
    // The length given at submission, which bounds how much of an IN answer is kept.
    std::size_t bufferLength;
    Bytes bytes; // OUT: what the driver sent; IN: the answer
    // Set while a callback runs for this URB with the mutex released. Other threads stop at it, so
    // no later URB of that direction overtakes it.
    bool beingAnswered = false;
    // Zero or a negative errno, written to the driver's URB as it is.
    int status = 0;
    std::size_t actual = 0;

    // The URB's address in the driver's own memory, which is what a discard request names.
    unsigned long clientAddress() const { return data->client_addr; }
};

// One plug of the board: the FIFO that stands in for its node, and the URBs of the descriptors
// opened on it. usbfs tells of reapable URBs with POLLOUT; a pipe of one buffer is writable only when
// empty, so the FIFO holds one byte while nothing can be reaped and the driver's poll sleeps.
struct Connection
{
    platform::UniqueFd fifo;
    // Once set, live() no longer returns this plug and only reaping is still answered. A board
    // whose spec is leaving starts this way.
    bool gone = false;
    // A list, so that erasing one URB leaves iterators to the others valid.
    std::list<Urb> inFlight;
    // In order of completion. The FIFO holds its byte exactly while this is empty, so code that
    // empties it or adds the first entry must also fill or drain.
    std::deque<Urb> completed;
};

struct InAnswer
{
    Bytes bytes;
    int status = 0; // a failure's, with no bytes
};

} // namespace

// Shared by the board object and the handler of each plug, hence by the test's threads and the
// testbed's. The mutex guards everything but the constant spec. Answers, halts and recorded
// packets belong to the board, not to a plug, so they carry over a replug.
struct EmulatedUsbBoard::State
{
    explicit State(const UsbBoardSpec& boardSpec) : spec(boardSpec) {}

    const UsbBoardSpec spec;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Counts changes so that waitFor can tell that something happened between its check and its
    // wait.
    std::uint64_t changes = 0;
    std::uint64_t nextUrbId = 1;
    // Used up one per IN URB, the oldest first; they wait here while no URB is pending, the
    // endpoint is halted or the board is unplugged.
    std::deque<InAnswer> inAnswers;
    // Consulted only when inAnswers is empty.
    std::function<Bytes()> autoIn;
    // Applies to one accepted OUT packet, then is cleared.
    std::optional<std::size_t> nextOutLimit;
    std::deque<int> outFailures;
    // As on the wire, a stalled endpoint stalls every transfer until the driver clears its halt.
    bool inHalted = false;
    bool outHalted = false;
    bool holdingOut = false;
    std::function<void(std::span<const std::uint8_t>)> outObserver;
    std::vector<Bytes> outPackets;
    std::size_t discarded = 0;
    // Entries are never removed, and each is allocated on its own, so a Connection pointer stays
    // valid after an unplug and while the vector grows.
    std::vector<std::unique_ptr<Connection>> connections; // every plug so far, the latest last

    // The rest runs with the mutex held.
    void noteChange()
    {
        ++changes;
        changed.notify_all();
    }

    // The current plug, or null when the board was never plugged or its latest plug is gone.
    // Earlier plugs are gone too, so only the last needs a look.
    Connection* live() const
    {
        if (connections.empty() || connections.back()->gone)
            return nullptr;
        return connections.back().get();
    }

    // Records the outcome and makes the URB reapable. The iterator is dead afterwards.
    void finish(Connection& connection, std::list<Urb>::iterator urb, int status, std::size_t actual)
    {
        urb->status = status;
        urb->actual = actual;
        // Only the first completed URB drains the byte, which makes the FIFO writable and wakes
        // the driver's poll. The driver may wake before the push below, but its reap needs the
        // mutex held here, so it finds the URB.
        if (connection.completed.empty())
            drain(connection);
        connection.completed.push_back(std::move(*urb));
        connection.inFlight.erase(urb);
        noteChange();
    }

    // Gives one answer to one URB. Bytes beyond the buffer are cut off: 70 bytes for a 64-byte
    // buffer complete with -EOVERFLOW and an actual length of 64. A shorter answer succeeds with
    // its own length.
    void answerIn(Connection& connection, std::list<Urb>::iterator urb, InAnswer answer)
    {
        if (answer.status != 0) {
            if (answer.status == -EPIPE)
                inHalted = true;
            finish(connection, urb, answer.status, 0);
            return;
        }
        Bytes& bytes = answer.bytes;
        const bool overflow = bytes.size() > urb->bufferLength;
        bytes.resize(std::min(bytes.size(), urb->bufferLength));
        urb->bytes = std::move(bytes);
        finish(connection, urb, overflow ? -EOVERFLOW : 0, urb->bytes.size());
    }

    // Gives end() when the URB was completed or dropped while the mutex was released.
    static std::list<Urb>::iterator find(Connection& connection, std::uint64_t id)
    {
        return std::find_if(connection.inFlight.begin(), connection.inFlight.end(),
                            [id](const Urb& urb) { return urb.id == id; });
    }

    // New URBs are appended, so the first match in the list is the oldest of its direction.
    static std::list<Urb>::iterator oldest(Connection& connection, bool in)
    {
        return std::find_if(connection.inFlight.begin(), connection.inFlight.end(),
                            [in](const Urb& urb) { return urb.in == in; });
    }

    // Answers pending IN URBs in order, from the queue or by the auto answer (called unlocked).
    void serveIn(std::unique_lock<std::mutex>& lock)
    {
        for (;;) {
            // Looked up afresh each round, because the board may have been unplugged or replugged
            // while a callback ran.
            Connection* connection = live();
            if (!connection)
                return;
            auto urb = oldest(*connection, true);
            // One being answered by another thread: that thread serves the rest after it, in order.
            if (urb == connection->inFlight.end() || urb->beingAnswered)
                return;
            // Tested before the queue, so a halt uses up no answers. With -EPIPE and then some
            // bytes queued, and two URBs pending, both URBs fail and the bytes wait for the first
            // IN after the halt is cleared.
            if (inHalted) {
                finish(*connection, urb, -EPIPE, 0);
                continue;
            }
            if (!inAnswers.empty()) {
                InAnswer answer = std::move(inAnswers.front());
                inAnswers.pop_front();
                answerIn(*connection, urb, std::move(answer));
                continue;
            }
            // The URB stays pending until an answer is queued, an auto answer is set, or it is
            // discarded or unplugged.
            if (!autoIn)
                return;
            urb->beingAnswered = true;
            const std::uint64_t id = urb->id;
            // A copy, since setAutoIn may replace the function while the mutex is released.
            const auto answer = autoIn;
            // The mutex is not recursive: an answer that calls a method of the board would
            // deadlock if it ran locked.
            lock.unlock();
            Bytes bytes = answer();
            lock.lock();
            // Discarded or unplugged meanwhile: the answer goes nowhere, as on the wire.
            if (auto again = find(*connection, id); again != connection->inFlight.end())
                answerIn(*connection, again, {std::move(bytes)});
        }
    }

    // Takes pending OUT URBs in order unless held, telling the observer (called unlocked).
    void serveOut(std::unique_lock<std::mutex>& lock)
    {
        for (;;) {
            Connection* connection = live();
            if (!connection || holdingOut)
                return;
            auto urb = oldest(*connection, false);
            // A marked URB is with an observer on another thread, which goes on with the later
            // ones when it returns.
            if (urb == connection->inFlight.end() || urb->beingAnswered)
                return;
            if (outHalted) {
                finish(*connection, urb, -EPIPE, 0);
                continue;
            }
            // Failures come before the limit, so a failed packet is not recorded and leaves
            // nextOutLimit for the next one.
            if (!outFailures.empty()) {
                const int status = outFailures.front();
                outFailures.pop_front();
                // Only a stall halts the endpoint; after another failure the next URB is taken as
                // usual.
                outHalted = status == -EPIPE;
                finish(*connection, urb, status, 0);
                continue;
            }
            // With a limit of 10, a 64-byte packet is recorded as its first 10 bytes and completes
            // with status 0 and an actual length of 10. A limit of 100 takes all 64.
            const std::size_t taken = std::min(nextOutLimit.value_or(urb->bytes.size()), urb->bytes.size());
            nextOutLimit.reset();
            // Recorded before the observer runs, so the packet stays in outPackets even if its URB
            // is discarded meanwhile.
            outPackets.emplace_back(urb->bytes.begin(), urb->bytes.begin() + static_cast<long>(taken));
            if (!outObserver) {
                finish(*connection, urb, 0, taken);
                continue;
            }
            urb->beingAnswered = true;
            const std::uint64_t id = urb->id;
            const auto observer = outObserver;
            // The observer gets its own copy, because outPackets can grow and move its elements
            // while the mutex is released.
            const Bytes packet = outPackets.back();
            lock.unlock();
            observer(packet);
            lock.lock();
            if (auto again = find(*connection, id); again != connection->inFlight.end())
                finish(*connection, again, 0, taken);
        }
    }

    // Takes out the one byte, making the FIFO writable. It must be called only when the byte is
    // there: the descriptor does not block, so reading an empty FIFO fails and throws.
    static void drain(Connection& connection)
    {
        std::uint8_t byte;
        if (read(connection.fifo.get(), &byte, 1) != 1)
            throw std::runtime_error("emulated USB node: cannot drain its FIFO");
    }

    // Puts the byte back, so that the driver's poll sleeps. Call it only when the FIFO is empty,
    // to keep to one byte.
    static void fill(Connection& connection)
    {
        const std::uint8_t byte = 0;
        if (write(connection.fifo.get(), &byte, 1) != 1)
            throw std::runtime_error("emulated USB node: cannot fill its FIFO");
    }

    // A driver closed its descriptor or ended: its URBs go with it, as usbfs frees them. umockdev tells
    // of a closed descriptor by no event, only by the state of its client, which is the testbed
    // thread's: so this runs there, before each ioctl.
    void forgetClosedDescriptors()
    {
        const auto closed = [](const Urb& urb) {
            return !umockdev_ioctl_client_get_connected(urb.client.get());
        };
        // Every plug is searched, since URBs of an earlier one remain until they are reaped or
        // their descriptor closes.
        for (const auto& connection : connections) {
            const std::size_t before = connection->inFlight.size() + connection->completed.size();
            connection->inFlight.remove_if(closed);
            // The FIFO was drained only if something was completed before; filling it otherwise
            // would put in a second byte.
            const bool hadCompleted = !connection->completed.empty();
            std::erase_if(connection->completed, closed);
            if (hadCompleted && connection->completed.empty())
                fill(*connection);
            if (connection->inFlight.size() + connection->completed.size() != before)
                noteChange();
        }
    }
};

namespace {

using State = EmulatedUsbBoard::State;

// What the ioctl handler of one plug works on: the board's state, which outlives the handler, and the
// plug's connection in it. The handler holds nothing of the testbed.
struct HandlerLink
{
    std::shared_ptr<State> state;
    // Owned by state->connections, which keeps it for as long as the state lives.
    Connection* connection;
};

// The ioctl handler of one plug, living on the testbed's thread. Its link is published with release
// and read with acquire: umockdev hands the handler over to its thread by a path ThreadSanitizer
// does not see.
struct BoardHandler
{
    // Must stay the first member: GObject and handleIoctl cast between the base and this struct by
    // address.
    UMockdevIoctlBase parent;
    // Owned by the handler: attach sets it before handing the handler to the testbed, and
    // finalizeHandler deletes it.
    HandlerLink* link;

    HandlerLink& linked() { return *std::atomic_ref(link).load(std::memory_order_acquire); }
};

struct BoardHandlerClass
{
    UMockdevIoctlBaseClass parent;
};

// Set when the class is initialised, and needed by finalizeHandler to chain up.
GObjectClass* boardHandlerParentClass;

// These promises must match the handler: reaping works after an unplug because handle tests for it
// before gone, and submit sets no upper limit on a transfer's length.
constexpr std::uint32_t Capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Copies the structure that the ioctl argument points to out of the driver's memory. No value
// means that it could not be read, which callers report as EFAULT.
template <typename T> std::optional<T> readArgument(UMockdevIoctlClient* client)
{
    GRef<UMockdevIoctlData> data(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(T), nullptr));
    if (!data)
        return std::nullopt;
    T value;
    std::memcpy(&value, data->data, sizeof(T));
    return value;
}

// Queues a transfer and serves its direction at once where possible. The return value, 0 or a
// positive errno, tells only whether the submission was accepted; the transfer's own outcome comes
// with the reap. The mutex may be released and taken again on the way, while a callback runs.
int submit(State& state, Connection& connection, UMockdevIoctlClient* client,
           std::unique_lock<std::mutex>& lock)
{
    GRef<UMockdevIoctlData> data(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb), nullptr));
    if (!data)
        return EFAULT;
    usbdevfs_urb urb;
    std::memcpy(&urb, data->data, sizeof urb);
    // Checked before the cast, which would turn -1 into a huge length.
    if (urb.buffer_length < 0)
        return EINVAL;
    const auto length = static_cast<std::size_t>(urb.buffer_length);
    // Moves data into the new URB, so it can be called only once, and anything resolved through
    // data must come before it.
    const auto add = [&](bool in, Bytes bytes) {
        auto* owner = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
        connection.inFlight.push_back(Urb{state.nextUrbId++, GRef<UMockdevIoctlClient>(owner),
                                          std::move(data), in, length, std::move(bytes)});
        state.noteChange();
        return std::prev(connection.inFlight.end());
    };
    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A vendor-specific board with no control requests: it stalls every one.
        state.finish(connection, add(false, {}), -EPIPE, 0);
        return 0;
    }
    const bool in = urb.endpoint == state.spec.inEndpoint;
    if (!in && urb.endpoint != state.spec.outEndpoint)
        return ENOENT;
    if (urb.type != USBDEVFS_URB_TYPE_BULK)
        return EINVAL;
    Bytes bytes;
    // The buffer is resolved for both directions: reaping an IN writes the answer back through it.
    if (GRef<UMockdevIoctlData> buffer(
            umockdev_ioctl_data_resolve(data.get(), offsetof(usbdevfs_urb, buffer), length, nullptr));
        buffer && !in)
        bytes.assign(buffer->data, buffer->data + length);
    // Added before serving, because the serve functions take the oldest pending URB, which may be
    // an earlier one than this.
    add(in, std::move(bytes));
    if (in)
        state.serveIn(lock);
    else
        state.serveOut(lock);
    return 0;
}

// Cancels a pending URB. It still goes through completed, with -ENOENT, and the driver has to reap
// it.
int discard(State& state, Connection& connection, UMockdevIoctlClient* client)
{
    // The argument is itself the URB's address, not a pointer to something to be read, so it is
    // taken without resolving.
    const auto address = *reinterpret_cast<const unsigned long*>(umockdev_ioctl_client_get_arg(client)->data);
    const auto urb = std::find_if(connection.inFlight.begin(), connection.inFlight.end(), [&](const Urb& u) {
        // The address alone is not enough: clients in different processes can have URBs at the
        // same address.
        return u.client.get() == client && u.clientAddress() == address;
    });
    // Already completed (or never submitted): usbfs answers EINVAL and the driver reaps it.
    if (urb == connection.inFlight.end())
        return EINVAL;
    ++state.discarded;
    state.finish(connection, urb, -ENOENT, 0);
    return 0;
}

// Hands the client its earliest completed URB by writing status, length and IN data to the
// driver's structures, then storing the URB's address where the argument points.
int reap(State& state, Connection& connection, UMockdevIoctlClient* client)
{
    const auto urb = std::find_if(connection.completed.begin(), connection.completed.end(),
                                  [client](const Urb& u) { return u.client.get() == client; });
    if (urb == connection.completed.end())
        return connection.gone ? ENODEV : EAGAIN;
    GRef<UMockdevIoctlData> pointer(
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr));
    if (!pointer)
        return EFAULT;
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb->data->data);
    fields->status = urb->status;
    fields->actual_length = static_cast<int>(urb->actual);
    if (urb->in && !urb->bytes.empty()) {
        GRef<UMockdevIoctlData> buffer(umockdev_ioctl_data_resolve(
            urb->data.get(), offsetof(usbdevfs_urb, buffer), urb->bufferLength, nullptr));
        // Fits, because answerIn cut the bytes to bufferLength.
        std::copy(urb->bytes.begin(), urb->bytes.end(), buffer->data);
    }
    umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb->data.get());
    connection.completed.erase(urb);
    // Nothing is left to reap, so the FIFO gets its byte back; otherwise the driver's poll would
    // keep returning at once.
    if (connection.completed.empty())
        State::fill(connection);
    state.noteChange();
    return 0;
}

// Serves claim and release alike. Only interface 0 exists, as in the configuration that
// descriptors() builds, and no claim is remembered.
int interfaceRequest(UMockdevIoctlClient* client)
{
    const auto interface = readArgument<unsigned int>(client);
    if (!interface)
        return EFAULT;
    return *interface == 0 ? 0 : ENOENT;
}

// The usbfs ioctls libusb's Linux backend issues; 0 or the errno to fail with.
int handle(State& state, Connection& connection, UMockdevIoctlClient* client,
           std::unique_lock<std::mutex>& lock)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    // Comes before the test of gone, so that the URBs an unplug ended can still be collected.
    if (request == USBDEVFS_REAPURBNDELAY)
        return reap(state, connection, client);
    if (connection.gone)
        return ENODEV;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        GRef<UMockdevIoctlData> data(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                                 sizeof Capabilities, nullptr));
        if (!data)
            return EFAULT;
        std::memcpy(data->data, &Capabilities, sizeof Capabilities);
        return 0;
    }
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL: // only to disconnect a kernel driver; none is bound
        return ENODATA;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        return interfaceRequest(client);
    // Treated as a plain claim: only the interface number is looked at.
    case USBDEVFS_DISCONNECT_CLAIM: {
        const auto claim = readArgument<usbdevfs_disconnect_claim>(client);
        if (!claim)
            return EFAULT;
        return claim->interface == 0 ? 0 : ENOENT;
    }
    case USBDEVFS_SETINTERFACE: {
        const auto setting = readArgument<usbdevfs_setinterface>(client);
        if (!setting)
            return EFAULT;
        return setting->interface == 0 && setting->altsetting == 0 ? 0 : EINVAL;
    }
    case USBDEVFS_CLEAR_HALT: {
        const auto endpoint = readArgument<unsigned int>(client);
        if (!endpoint)
            return EFAULT;
        // Only the flag changes. Transfers that failed during the halt stay failed, and the driver
        // has to submit new ones.
        if (*endpoint == state.spec.inEndpoint)
            state.inHalted = false;
        else if (*endpoint == state.spec.outEndpoint)
            state.outHalted = false;
        else
            return EINVAL;
        return 0;
    }
    // Accepted without effect: halts, pending URBs and queued answers stay as they are.
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        return 0;
    case USBDEVFS_SUBMITURB:
        return submit(state, connection, client, lock);
    case USBDEVFS_DISCARDURB:
        return discard(state, connection, client);
    default:
        return ENOTTY;
    }
}

// Called by umockdev for each ioctl on the plug's node. TRUE tells it that the request was taken
// care of, whether it succeeded or failed.
gboolean handleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client)
{
    auto* self = reinterpret_cast<BoardHandler*>(base);
    const HandlerLink& link = self->linked();
    State* const state = link.state.get();
    int error;
    {
        std::unique_lock lock(state->mutex);
        state->forgetClosedDescriptors();
        error = handle(*state, *link.connection, client, lock);
    }
    // Done after the mutex is released. A positive errno from handle becomes a return value of -1
    // with that errno in the driver.
    umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    return TRUE;
}

// Deletes the link, and with it this plug's share in the state, before chaining up, since the
// object's memory is not to be used after the parent's finalize.
void finalizeHandler(GObject* object)
{
    delete &reinterpret_cast<BoardHandler*>(object)->linked();
    boardHandlerParentClass->finalize(object);
}

void initHandlerClass(gpointer klass, gpointer)
{
    boardHandlerParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = finalizeHandler;
    auto* ioctlClass = static_cast<UMockdevIoctlBaseClass*>(klass);
    ioctlClass->handle_ioctl = handleIoctl;
}

GType boardHandlerType()
{
    // A local static registers the type once, even with several threads; GObject refuses a second
    // type of the same name.
    static const GType type = g_type_register_static_simple(
        UMOCKDEV_TYPE_IOCTL_BASE, "TolvaneEmulatedUsbBoard", sizeof(BoardHandlerClass), initHandlerClass,
        sizeof(BoardHandler), nullptr, GTypeFlags(0));
    return type;
}

// Pads with zeros as the names under /dev/bus/usb are: 5 gives "005". Larger numbers are not cut
// to three digits.
std::string threeDigits(int number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03d", number);
    return text;
}

std::string hex(const Bytes& bytes)
{
    std::string text;
    for (const std::uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

// The port path after "<bus>-", checked: "1-1.4" gives "1.4".
std::string portPath(const UsbBoardSpec& spec)
{
    const std::string prefix = std::to_string(spec.bus) + "-";
    // The dash belongs to the prefix, so bus 1 does not accept "11-2"; a bare "1-" is refused for
    // having no port.
    if (spec.sysname.rfind(prefix, 0) != 0 || spec.sysname.size() == prefix.size())
        throw std::invalid_argument("USB sysname " + spec.sysname + " does not start with bus " + prefix);
    return spec.sysname.substr(prefix.size());
}

std::string sysfsPath(const UsbBoardSpec& spec)
{
    const std::string bus = std::to_string(spec.bus);
    const std::string ports = portPath(spec);
    // Every hub on the way has its own directory, as the kernel nests them: usb1/1-1/1-1.4.
    std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb" + bus;
    // For "1-1.4" the first round stops at the dot and adds "/1-1"; the second finds no dot, adds
    // the whole "/1-1.4" and returns.
    for (std::size_t dot = ports.find('.');; dot = ports.find('.', dot + 1)) {
        path += "/" + bus + "-" + ports.substr(0, dot);
        if (dot == std::string::npos)
            return path;
    }
}

// What the kernel shows in sysfs "descriptors": the device descriptor, then the whole configuration.
Bytes descriptors(const UsbBoardSpec& spec)
{
    // Descriptor fields of two bytes are little-endian: 0x1234 is written as 0x34, 0x12.
    const auto low = [](unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); };
    const auto high = [](unsigned value) { return static_cast<std::uint8_t>(value >> 8); };
    const unsigned packet = EmulatedUsbBoard::MaxPacketSize;
    // USB 2.0, class per interface, 64-byte control packets, release 1.00, no strings, one configuration.
    const std::uint8_t ids[] = {low(spec.vendor), high(spec.vendor), low(spec.product), high(spec.product)};
    // The class, packet size, release and configuration count here are repeated as text attributes
    // in record(); change both together.
    Bytes bytes = {18, 1, 0x00, 0x02, 0, 0, 0, 64, ids[0], ids[1], ids[2], ids[3], 0x00, 0x01, 0, 0, 0, 1};
    // Configuration 1 (32 bytes in all), bus powered, 100 mA; interface 0, vendor-specific, two endpoints.
    const Bytes configuration = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0};
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    for (const std::uint8_t endpoint : {spec.inEndpoint, spec.outEndpoint})
        bytes.insert(bytes.end(), {7, 5, endpoint, 2 /* bulk */, low(packet), high(packet), 0});
    return bytes;
}

// What umockdev_testbed_add_from_string takes; the node is ours (a FIFO), so no N: line.
std::string record(const UsbBoardSpec& spec)
{
    // The kernel gives each bus 128 minors: bus 1, address 5 has minor 4, and bus 2, address 1 has
    // minor 128.
    const int minor = (spec.bus - 1) * 128 + (spec.address - 1);
    char ids[32];
    // PRODUCT has no leading zeros, while the idVendor and idProduct attributes have four digits:
    // 0x0abc is "abc" here and "0abc" there.
    std::snprintf(ids, sizeof ids, "%x/%x/100", spec.vendor, spec.product);
    char vendor[8], product[8];
    std::snprintf(vendor, sizeof vendor, "%04x", spec.vendor);
    std::snprintf(product, sizeof product, "%04x", spec.product);
    // Drops the leading "/sys", since a P: line holds the path from "/devices" on.
    std::string text = "P: " + sysfsPath(spec).substr(4) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    text += "E: DEVNAME=/dev/bus/usb/" + threeDigits(spec.bus) + "/" + threeDigits(spec.address) + "\n";
    text += "E: BUSNUM=" + threeDigits(spec.bus) + "\nE: DEVNUM=" + threeDigits(spec.address) + "\n";
    text += "E: MAJOR=189\nE: MINOR=" + std::to_string(minor) + "\n";
    text += std::string("E: PRODUCT=") + ids + "\nE: TYPE=0/0/0\n";
    if (spec.marked)
        text += "E: TOLVANE_BOARD=1\n";
    // Text attributes end in a newline, as the kernel writes them ("\n" is unescaped by umockdev).
    const auto attribute = [&text](const std::string& name, const std::string& value) {
        // The escaped newline becomes part of the value; the real one after it ends the line of
        // the record.
        text += "A: " + name + "=" + value + "\\n\n";
    };
    attribute("busnum", std::to_string(spec.bus));
    attribute("devnum", std::to_string(spec.address));
    attribute("devpath", portPath(spec));
    attribute("idVendor", vendor);
    attribute("idProduct", product);
    attribute("bcdDevice", "0100");
    attribute("bDeviceClass", "00");
    attribute("bMaxPacketSize0", "64");
    attribute("bNumConfigurations", "1");
    attribute("bConfigurationValue", "1");
    attribute("bNumInterfaces", " 1");
    attribute("speed", "12");
    attribute("version", " 2.00");
    text += "A: dev=189:" + std::to_string(minor) + "\n";
    text += "H: descriptors=" + hex(descriptors(spec)) + "\n";
    return text;
}

// Root passes every file-mode check through these two capabilities.
void dropFileModeOverride()
{
    // Dropping them from the bounding set keeps a program started later as root from getting them
    // back on exec.
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // EPERM without CAP_SETPCAP: nothing to drop then
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // Read first, because capset replaces all the sets and the other capabilities must stay as
    // they were.
    if (syscall(SYS_capget, &header, data) != 0)
        throw std::runtime_error("capget failed");
    // The two capabilities are numbers 1 and 2, so both bits are in the first 32-bit word and the
    // mask is 0xFFFFFFF9.
    const std::uint32_t mask = ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    data[0].effective &= mask;
    data[0].permitted &= mask;
    data[0].inheritable &= mask;
    if (syscall(SYS_capset, &header, data) != 0)
        throw std::runtime_error("capset failed");
}

bool runningUnderPreload()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

} // namespace

EmulatedUsbBoard::EmulatedUsbBoard(std::shared_ptr<State> state) : m_state(std::move(state))
{
}

EmulatedUsbBoard::~EmulatedUsbBoard() = default;

const UsbBoardSpec& EmulatedUsbBoard::spec() const
{
    return m_state->spec;
}

std::string EmulatedUsbBoard::node() const
{
    return "/dev/bus/usb/" + threeDigits(m_state->spec.bus) + "/" + threeDigits(m_state->spec.address);
}

// Answers a pending IN URB before returning, on the caller's thread; otherwise the bytes wait for
// the next one. An empty vector is a successful transfer of length zero.
void EmulatedUsbBoard::queueIn(std::vector<std::uint8_t> bytes)
{
    std::unique_lock lock(m_state->mutex);
    m_state->inAnswers.push_back({std::move(bytes)});
    m_state->serveIn(lock);
}

// Takes its turn in the same queue as the bytes. The status is a negative errno; -EPIPE also halts
// the endpoint until the driver clears it.
void EmulatedUsbBoard::queueInFailure(int urbStatus)
{
    std::unique_lock lock(m_state->mutex);
    m_state->inAnswers.push_back({{}, urbStatus});
    m_state->serveIn(lock);
}

// Pending IN URBs are answered at once on the caller's thread, queued answers first. An empty
// function turns the auto answer off.
void EmulatedUsbBoard::setAutoIn(std::function<std::vector<std::uint8_t>()> answer)
{
    std::unique_lock lock(m_state->mutex);
    m_state->autoIn = std::move(answer);
    m_state->serveIn(lock);
}

// A second call before the next packet replaces the limit rather than adding another.
void EmulatedUsbBoard::limitNextOut(std::size_t taken)
{
    std::lock_guard lock(m_state->mutex);
    m_state->nextOutLimit = taken;
}

// Each call fails one more OUT URB, in the order of the calls.
void EmulatedUsbBoard::failNextOut(int urbStatus)
{
    std::lock_guard lock(m_state->mutex);
    m_state->outFailures.push_back(urbStatus);
}

// While held, OUT URBs stay pending and can be discarded. Letting go serves them in order on this
// thread, so the observer may run here.
void EmulatedUsbBoard::holdOut(bool hold)
{
    std::unique_lock lock(m_state->mutex);
    m_state->holdingOut = hold;
    m_state->serveOut(lock);
}

void EmulatedUsbBoard::setOutObserver(std::function<void(std::span<const std::uint8_t>)> observer)
{
    std::lock_guard lock(m_state->mutex);
    m_state->outObserver = std::move(observer);
}

std::vector<std::vector<std::uint8_t>> EmulatedUsbBoard::outPackets() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->outPackets;
}

std::size_t EmulatedUsbBoard::discarded() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->discarded;
}

// Counts pending and completed URBs of every plug. Those of a closed descriptor are counted until
// the next ioctl on the board drops them.
std::size_t EmulatedUsbBoard::pending() const
{
    std::lock_guard lock(m_state->mutex);
    std::size_t count = 0;
    for (const auto& connection : m_state->connections)
        count += connection->inFlight.size() + connection->completed.size();
    return count;
}

// Checks the condition, then sleeps until the state changes or the time is up. The condition runs
// with the mutex released, since it will usually call methods that lock it.
bool EmulatedUsbBoard::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::unique_lock lock(m_state->mutex);
        // Read before the condition is checked: if the count goes from 7 to 8 during the check,
        // the wait below returns at once and the change is not missed.
        const std::uint64_t seen = m_state->changes;
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        if (!m_state->changed.wait_until(lock, deadline, [&] { return m_state->changes != seen; })) {
            lock.unlock();
            // Time is up, but the condition may depend on more than the board's state, so it gets
            // one last check.
            return condition();
        }
    }
}

UsbTestbed::UsbTestbed()
{
    if (!runningUnderPreload())
        throw std::logic_error("UsbTestbed needs the umockdev preload: call reexecUnderUmockdev in main()");
    // Comes before the testbed is made: capset changes only the calling thread, and threads
    // started later inherit its capabilities.
    dropFileModeOverride();
    m_testbed = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed()
{
    g_object_unref(m_testbed);
}

// The testbed keeps the board in m_boards, also after an unplug, so that it can be plugged in
// again.
EmulatedUsbBoard& UsbTestbed::plug(const UsbBoardSpec& spec)
{
    auto& board = m_boards.emplace_back(new EmulatedUsbBoard(std::make_shared<State>(spec)));
    attach(*board);
    return *board;
}

// Makes a new plug: FIFO, connection and ioctl handler first, the device record last, since adding
// the record announces the device. Used for the first plug and for each replug.
void UsbTestbed::attach(EmulatedUsbBoard& board)
{
    State& state = *board.m_state;
    for (const auto& other : m_boards) {
        const UsbBoardSpec& spec = other->spec();
        // Only plugged boards count, so an unplugged board's address and sysname can be used by
        // another.
        if (other.get() != &board && plugged(*other) &&
            ((spec.bus == state.spec.bus && spec.address == state.spec.address) ||
             spec.sysname == state.spec.sysname))
            throw std::invalid_argument(
                "a plugged emulated USB board has the bus and address or the sysname of " +
                state.spec.sysname);
    }
    const std::string node = board.node();
    gchar* rootDir = umockdev_testbed_get_root_dir(m_testbed);
    // Joined as strings: node starts with a slash, and the path operator would drop the root
    // directory before it.
    const std::filesystem::path fifoPath = std::string(rootDir) + node;
    g_free(rootDir);

    // The node first, so that the device is complete when its "add" uevent goes out.
    std::filesystem::create_directories(fifoPath.parent_path());
    if (mkfifo(fifoPath.c_str(), 0664) != 0)
        throw std::runtime_error("cannot make the FIFO for " + node);
    auto connection = std::make_unique<Connection>();
    connection->gone = state.spec.leaving;
    // Opened for both reading and writing, so that the open needs no other end, and without
    // blocking, so that a wrong read or write fails instead of hanging.
    connection->fifo.reset(open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!connection->fifo || fcntl(connection->fifo.get(), F_SETPIPE_SZ, 4096) < 0)
        throw std::runtime_error("cannot open the FIFO for " + node);
    // A new plug has nothing to reap, so its FIFO starts with the byte in it.
    State::fill(*connection);
    // Only after our own open, which mode 0 would refuse as well.
    if (!state.spec.accessible && chmod(fifoPath.c_str(), 0) != 0)
        throw std::runtime_error("cannot close the FIFO for " + node);

    auto* handler = static_cast<BoardHandler*>(g_object_new(boardHandlerType(), nullptr));
    std::atomic_ref(handler->link)
        .store(new HandlerLink{board.m_state, connection.get()}, std::memory_order_release);
    {
        std::lock_guard lock(state.mutex);
        // The handler's link already points to this connection; moving the unique_ptr does not
        // move the object.
        state.connections.push_back(std::move(connection));
        state.noteChange();
    }
    GError* error = nullptr;
    bool attached = umockdev_testbed_attach_ioctl(m_testbed, node.c_str(), &handler->parent, &error);
    // Gives back the reference from g_object_new, whether or not the attach succeeded.
    g_object_unref(handler);
    if (attached)
        attached = umockdev_testbed_add_from_string(m_testbed, record(state.spec).c_str(), &error);
    if (!attached) {
        const std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot add the emulated USB board " + state.spec.sysname + ": " + message);
    }
}

// False also for a board whose spec is leaving, since its connection is gone from the start.
bool UsbTestbed::plugged(const EmulatedUsbBoard& board)
{
    std::lock_guard lock(board.m_state->mutex);
    return board.m_state->live() != nullptr;
}

// Ends the pending URBs, announces the removal and takes the device out of the testbed. Throws if
// the board is not plugged.
void UsbTestbed::unplug(EmulatedUsbBoard& board)
{
    State& state = *board.m_state;
    {
        std::lock_guard lock(state.mutex);
        Connection* connection = state.live();
        if (!connection)
            throw std::logic_error("emulated USB board " + state.spec.sysname + " is not plugged");
        // Set under the same lock that ends the URBs, so that no submission can slip in between.
        connection->gone = true;
        // finish takes the URB off the list, so the loop always ends the first. URBs whose
        // callback is running are ended too, and their late answer then finds no URB.
        while (!connection->inFlight.empty())
            state.finish(*connection, connection->inFlight.begin(), -ESHUTDOWN, 0);
    }
    const std::string syspath = sysfsPath(state.spec);
    // Sent while the device is still in the testbed, so that listeners get the event before its
    // sysfs entry goes.
    umockdev_testbed_uevent(m_testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, syspath.c_str());
    umockdev_testbed_detach_ioctl(m_testbed, board.node().c_str(), nullptr);
}

// Also plugs in a board that is unplugged already. The new plug has its own FIFO and URBs, while
// those of the old one can still be reaped.
void UsbTestbed::replug(EmulatedUsbBoard& board)
{
    if (plugged(board))
        unplug(board);
    attach(board);
}

// Returns only when the preload is already in the environment. Otherwise it starts the program
// again from the beginning, so it belongs first in main(), before anything that should not happen
// twice.
void reexecUnderUmockdev(int /*argc*/, char** argv)
{
    if (runningUnderPreload())
        return;
    const char* preload = std::getenv("LD_PRELOAD");
    std::string value = "libumockdev-preload.so.0";
    // Keeps libraries that were already preloaded, ahead of this one.
    if (preload && *preload)
        value = std::string(preload) + ":" + value;
    setenv("LD_PRELOAD", value.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
    // ASan wants to be first in the link order; the preload comes before it.
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string asanOptions = "verify_asan_link_order=0";
    if (options && *options)
        asanOptions = std::string(options) + ":" + asanOptions;
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
#endif
    // Names the running binary itself, whatever argv[0] or the working directory is. execv returns
    // only on failure, so the lines below are the error path.
    execv("/proc/self/exe", argv);
    std::perror("cannot re-execute under libumockdev-preload");
    std::exit(127);
}

} // namespace testsupport
