// SPDX-License-Identifier: MIT

#include "feed/healthcheck.h"

#include "feed/textfields.h"

#include "platform/os/childprocess.h"
#include "platform/os/uniquefd.h"
#include "platform/os/workerthread.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <span>
#include <string.h>
#include <string_view>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <time.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace feed {

namespace {

using Clock = std::chrono::steady_clock;

// The watchdog daemon's own codes, as watchdog(8) lists them for a test binary's exit status.
constexpr int MaxLoadExceeded = 253;
constexpr int TemperatureTooHigh = 252;
constexpr int LoadAverageUnreadable = 251;
constexpr int FileUnchanged = 250;
constexpr int MemInfoInvalid = 249;
constexpr int KilledBySignal = 248;
// The checks hand these codes to fail() in the place of an errno value, for findings that have no
// errno of their own.
constexpr int NotDoneInTime = 247;

// Code 0 goes with a passing probe; the detail still says what was measured, such as a load and
// its limit.
Probe pass(std::string detail)
{
    return {true, 0, std::move(detail)};
}

// errorCode is an errno value, a code from the list above or a test program's exit status. Callers
// that read errno after a system call copy it first, because building the detail string may change
// it.
Probe fail(int errorCode, std::string detail)
{
    return {false, errorCode, std::move(detail)};
}

// Takes errno values. The watchdog codes above mean nothing to this category, so the checks that
// use them write their own text.
std::string errorText(int error)
{
    return std::generic_category().message(error);
}

// Splits at runs of blanks, so that no empty word comes out: "0.52  0.58" gives two words. The
// results are views into text, which must outlive them.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> result;
    for (;;) {
        while (!text.empty() && isBlank(text.front()))
            text.remove_prefix(1);
        if (text.empty())
            return result;
        std::size_t length = 0;
        while (length < text.size() && !isBlank(text[length]))
            ++length;
        // length is at least 1 here, as the blanks in front are gone and text is not empty; so
        // every pass shortens text and the loop ends.
        result.push_back(text.substr(0, length));
        text.remove_prefix(length);
    }
}

// The line that starts with prefix, without it.
std::optional<std::string_view> lineAfter(std::string_view text, std::string_view prefix)
{
    while (!text.empty()) {
        // Without a newline find() gives npos, and the smaller size() makes the rest of the text
        // the last line.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
        // Steps over the newline too. After a last line without one, end + 1 would be past the
        // end, which remove_prefix() does not allow, hence the min().
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return std::nullopt;
}

std::uint64_t randomBits()
{
    std::uint64_t bits = 0;
    // GRND_NONBLOCK makes the call fail rather than wait for the kernel's pool, so a check cannot
    // hang here; anything but a full 8 bytes falls through to the clock.
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits))
        return bits;
    // Too early in boot for the pool: unique enough for a name or a ping identifier.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The nanoseconds stay below 2^30, so the process id, shifted to bit 40 and up, does not
    // overlap them.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000007u ^ static_cast<std::uint64_t>(now.tv_nsec) ^
           (static_cast<std::uint64_t>(getpid()) << 40);
}

// Passes while the process named in the pidfile exists. It tests for any process with that id, not
// for a particular program.
class PidfileCheck final : public HealthCheck
{
public:
    explicit PidfileCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const std::string what = "pidfile " + spec().target;
        const auto [error, text] = readSmallFile(spec().target, 32);
        if (error != 0)
            return fail(error, what + ": " + errorText(error));
        // trimmed() takes off the newline that usually ends a pidfile.
        const auto pid = parseNumber<pid_t>(trimmed(text));
        // Zero and negative numbers must not reach kill(), which would take them for process
        // groups, or for every process with -1.
        if (!pid || *pid <= 0)
            return fail(EINVAL, what + ": holds no process id");
        // Signal 0 in the kill() below delivers nothing: it only has the kernel check that the
        // process exists and may be signalled.
        const std::string process = "process " + std::to_string(*pid);
        // EPERM: it exists, under another user.
        if (kill(*pid, 0) == 0 || errno == EPERM)
            return pass(what + ": " + process + " runs");
        // Saved before the strings below are built, as they may change errno.
        const int killError = errno;
        if (killError == ESRCH)
            return fail(ESRCH, what + ": " + process + " is gone");
        return fail(killError, what + ": " + process + ": " + errorText(killError));
    }
};

// Passes when the path exists and, where the spec has a change time, when it was modified within
// that many seconds.
class FileCheck final : public HealthCheck
{
public:
    explicit FileCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const std::string what = "file " + spec().target;
        struct stat status;
        if (stat(spec().target.c_str(), &status) != 0) {
            const int error = errno;
            return fail(error, what + ": " + errorText(error));
        }
        // Without a change time, existence is all that is asked.
        if (!spec().change)
            return pass(what + ": exists");
        timespec now{};
        // The wall clock, as file times are kept in it; the steady clock that the deadlines use
        // cannot be compared with them.
        clock_gettime(CLOCK_REALTIME, &now);
        // The nanosecond part may be negative and corrects the whole seconds: now 100.2 and
        // modified at 40.7 gives 60 - 0.5 = 59.5 s.
        const double age = static_cast<double>(now.tv_sec - status.st_mtim.tv_sec) +
                           static_cast<double>(now.tv_nsec - status.st_mtim.tv_nsec) / 1e9;
        // For the text only: rounded down, and 0 for a time in the future, as after the clock was
        // set back. Such a negative age passes the test below.
        const auto seconds = std::to_string(static_cast<long long>(std::floor(std::max(age, 0.0))));
        // Compares the exact age, not the rounded one: with change = 60 an age of 60.5 s fails,
        // though the text says 60 s, and exactly 60 s passes.
        if (age > static_cast<double>(spec().change->count()))
            return fail(FileUnchanged, what + ": unchanged for " + seconds +
                                           " s, change = " + std::to_string(spec().change->count()));
        return pass(what + ": changed " + seconds + " s ago");
    }
};

// One class for the three load averages: field is the average's place among the words of
// /proc/loadavg, from 0. span is kept as a bare pointer, so it must outlive the check;
// makeHealthCheck() passes string literals.
class LoadCheck final : public HealthCheck
{
public:
    LoadCheck(const CheckSpec& spec, std::size_t field, const char* span)
        : HealthCheck(spec), m_field(field), m_span(span)
    {
    }

    Probe run(Clock::time_point) override
    {
        const auto [error, text] = readSmallFile("/proc/loadavg", 256);
        if (error != 0)
            return fail(error, "/proc/loadavg: " + errorText(error));
        // The words are views into text, which stays alive until the method returns.
        const auto fields = words(text);
        // The size is tested before the index, so a short or empty file ends as "no load averages"
        // instead of a read past the vector.
        const auto load = fields.size() > m_field ? parseNumber<double>(fields[m_field]) : std::nullopt;
        if (!load)
            return fail(LoadAverageUnreadable, "/proc/loadavg holds no load averages");
        const std::string reading = std::string(m_span) + " load " + formatFixed(*load, 2);
        // The limit itself already fails: with a limit of 24, a load of 24.00 does and 23.99 does
        // not.
        if (*load >= spec().limit)
            return fail(MaxLoadExceeded, reading + " reached " + formatFixed(spec().limit, 2));
        return pass(reading + ", below " + formatFixed(spec().limit, 2));
    }

private:
    std::size_t m_field;
    const char* m_span;
};

// Compares the kernel's estimate of available memory with a minimum given in pages, while
// /proc/meminfo counts in kB.
class MinMemoryCheck final : public HealthCheck
{
public:
    explicit MinMemoryCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const auto [error, text] = readSmallFile("/proc/meminfo", 64 * 1024);
        if (error != 0)
            return fail(error, "/proc/meminfo: " + errorText(error));
        // MemFree + Buffers + Cached counts memory that cannot be reclaimed (tmpfs, shared memory) and
        // misses reclaimable slabs; the kernel's own estimate is MemAvailable.
        std::optional<std::uint64_t> kibibytes;
        if (const auto value = lineAfter(text, "MemAvailable:")) {
            std::string_view number = trimmed(*value);
            // The unit must be there: "  2048 kB" is trimmed, loses its last 3 characters and
            // parses as 2048. Any other form leaves kibibytes empty and fails the check below.
            if (number.ends_with(" kB")) {
                number.remove_suffix(3);
                kibibytes = parseNumber<std::uint64_t>(trimmed(number));
            }
        }
        if (!kibibytes)
            return fail(MemInfoInvalid, "/proc/meminfo has no MemAvailable in kB");
        // sysconf() returns -1 on failure; 4096 then stands in, which also keeps the division away
        // from zero.
        const long pageSize = sysconf(_SC_PAGESIZE);
        // Example with 4096-byte pages: 1048576 kB * 1024 / 4096 = 262144 pages, which the text
        // gives as 1024.0 MiB as well.
        const std::uint64_t pages =
            *kibibytes * 1024 / static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
        const std::string reading = "available memory " + std::to_string(pages) + " pages (" +
                                    formatFixed(static_cast<double>(*kibibytes) / 1024, 1) + " MiB)";
        const std::string limit = "min-memory " + formatNumber(spec().limit);
        // Exactly the minimum still passes, unlike the load and temperature limits, where reaching
        // the limit fails.
        if (static_cast<double>(pages) < spec().limit)
            return fail(ENOMEM, reading + ", below " + limit);
        return pass(reading + ", " + limit);
    }
};

// Reads a sensor file in millidegrees and compares it with a limit in degrees Celsius.
class TemperatureCheck final : public HealthCheck
{
public:
    explicit TemperatureCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const std::string what = "temperature-sensor " + spec().target;
        const auto [error, text] = readSmallFile(spec().target, 32);
        // As for the watchdog daemon, a sensor that is not there does not count: hwmon numbers can
        // change from one boot to the next. ENODEV: the device went while the file was open.
        if (error == ENOENT || error == ENODEV)
            return pass(what + " is missing: not counted");
        if (error != 0)
            return fail(error, what + ": " + errorText(error));
        const auto millidegrees = parseNumber<long long>(trimmed(text));
        if (!millidegrees)
            return fail(EINVAL, what + " holds no temperature in millidegrees");
        // 45500 becomes 45.5. The comparison below uses this value and not the one rounded to a
        // decimal for the text.
        const double degrees = static_cast<double>(*millidegrees) / 1000;
        const std::string reading = "temperature " + formatFixed(degrees, 1) + " C";
        const std::string limit = formatNumber(spec().limit) + " C";
        if (degrees >= spec().limit)
            return fail(TemperatureTooHigh, reading + " reached " + limit + " (" + spec().target + ")");
        return pass(reading + ", below " + limit + " (" + spec().target + ")");
    }
};

// Passes when the interface's count of received bytes differs from the last one read. It keeps
// that count between rounds, so the same object must serve every round.
class InterfaceCheck final : public HealthCheck
{
public:
    explicit InterfaceCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const std::string& name = spec().target;
        const std::string what = "interface " + name;
        // The name becomes a part of a path under /sys/class/net, so a slash or a dot name would
        // lead to some other file.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return fail(EINVAL, what + ": not an interface name");
        const auto [error, text] = readSmallFile("/sys/class/net/" + name + "/statistics/rx_bytes", 32);
        // A missing file here means a missing interface, so the code says "no such device" rather
        // than "no such file".
        if (error == ENOENT)
            return fail(ENODEV, what + " does not exist");
        if (error != 0)
            return fail(error, what + ": rx_bytes: " + errorText(error));
        const auto received = parseNumber<std::uint64_t>(trimmed(text));
        if (!received)
            return fail(EINVAL, what + ": rx_bytes holds no count");
        // Stored before the verdict, so that a failed round also becomes the next one's base:
        // after 1000, 1000, 1200 the second round fails and the third passes. The returns above
        // leave the old count in place.
        const auto previous = std::exchange(m_received, *received);
        const std::string count = "rx_bytes " + std::to_string(*received);
        // The first count has nothing to be compared with, so that round passes.
        if (!previous)
            return pass(what + ": " + count + " to start from");
        // Any change counts: a counter that went back belongs to an interface made anew.
        if (*received == *previous)
            return fail(ENETUNREACH, what + " received nothing since the last round (" + count + ")");
        return pass(what + ": " + count + ", was " + std::to_string(*previous));
    }

private:
    std::optional<std::uint64_t> m_received;
};

// Holds an IPv4 or IPv6 address by value, with the length that connect() and sendto() want beside
// it.
struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// A numeric IPv4 or IPv6 address (with %scope for a link-local one); no resolver, which could hang.
std::optional<SocketAddress> numericAddress(const std::string& host, const char* port, int socketType,
                                            int& lookupError)
{
    addrinfo hints{};
    // With these flags getaddrinfo() parses text and asks no name server; a host name gives
    // EAI_NONAME.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socketType;
    addrinfo* found = nullptr;
    // lookupError gets an EAI_ code, which is for gai_strerror() and not for errorText().
    lookupError = getaddrinfo(host.c_str(), port, &hints, &found);
    if (lookupError != 0 || !found)
        return std::nullopt;
    SocketAddress address;
    // Copied out because freeaddrinfo() below releases the list. The first entry is taken, and
    // min() keeps the copy within the storage.
    std::copy_n(reinterpret_cast<const unsigned char*>(found->ai_addr),
                std::min<std::size_t>(found->ai_addrlen, sizeof address.storage),
                reinterpret_cast<unsigned char*>(&address.storage));
    address.length = found->ai_addrlen;
    freeaddrinfo(found);
    return address;
}

// The checksum of IPv4's ICMP: the ones' complement of the sum of the big-endian 16-bit words. The
// packet's checksum field must be zero while it is computed. Example: the words 0800, 0000 and
// 1234 add up to 1a34, which gives e5cb.
std::uint16_t internetChecksum(std::span<const unsigned char> bytes)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (bytes.size() % 2 != 0)
        sum += static_cast<std::uint32_t>(bytes.back() << 8);
    // Adds the carries back in until 16 bits are left: 1fffe becomes fffe + 1 = ffff.
    while (sum > 0xffff)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Network byte order whatever the host's: 0x1234 is stored as 12, then 34. The caller must provide
// two bytes.
void storeBigEndian(unsigned char* at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
}

std::uint16_t loadBigEndian(const unsigned char* at)
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// Passes on the first echo reply to any of the round's requests. The identifier, the cookie and
// the running sequence number live as long as the object and tell replies to it from other ICMP
// traffic and from earlier rounds.
class PingCheck final : public HealthCheck
{
public:
    // run() divides the time by the count, so it is kept at 1 or more.
    PingCheck(const CheckSpec& spec, int count)
        : HealthCheck(spec), m_count(std::max(count, 1)),
          m_identifier(static_cast<std::uint16_t>(randomBits()))
    {
        const std::uint64_t cookie = randomBits();
        // The low byte goes first, but the order does not matter: the bytes are sent and compared
        // as they stand here.
        for (std::size_t i = 0; i < m_cookie.size(); ++i)
            m_cookie[i] = static_cast<unsigned char>(cookie >> (8 * i));
        int lookupError = 0;
        // Parsed once. A target that is no numeric address leaves m_address empty, and run() then
        // fails in each round.
        m_address = numericAddress(spec.target, nullptr, SOCK_DGRAM, lookupError);
    }

    Probe run(Clock::time_point deadline) override
    {
        const std::string what = "ping " + spec().target;
        if (!m_address)
            return fail(EINVAL, what + ": not a numeric IPv4 or IPv6 address");
        // Decides the protocol, the message types, who computes the checksum and whether an IP
        // header comes with a reply.
        const bool v6 = m_address->family() == AF_INET6;
        const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
        // An unprivileged ping socket where net.ipv4.ping_group_range admits our group (it governs IPv6
        // too), else a raw socket with CAP_NET_RAW. A ping socket's identifier is the kernel's, and
        // it hands that socket its own replies only.
        bool raw = false;
        platform::UniqueFd fd(
            socket(m_address->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
        if (!fd) {
            // Kept, since the second socket() overwrites errno; when both fail, the text names
            // both reasons.
            const int pingSocketError = errno;
            fd.reset(socket(m_address->family(), SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
            if (!fd) {
                const int rawSocketError = errno;
                return fail(rawSocketError,
                            what + ": no ICMP socket: ping socket: " + errorText(pingSocketError) +
                                " (net.ipv4.ping_group_range), raw socket: " + errorText(rawSocketError) +
                                " (needs CAP_NET_RAW)");
            }
            // From here on replies need more filtering: a raw socket also gets ICMP messages meant
            // for other programs.
            raw = true;
        }
        if (!v6) {
            // The watchdog daemon's pings may go to a broadcast address.
            const int on = 1;
            setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }

        // The requests go out spread over the time there is, a second apart at most; a reply to any of
        // them counts until the deadline.
        const auto start = Clock::now();
        // Examples for 3 requests: 1.5 s left gives one every 0.5 s; 9 s left would give 3 s, cut
        // to 1 s; a deadline already past would give a negative spacing, raised to 0.
        const Clock::duration spacing = std::clamp<Clock::duration>(
            (deadline - start) / m_count, Clock::duration::zero(), std::chrono::seconds(1));
        // The round's requests are numbered from here; takeReply() uses it to leave out replies to
        // earlier rounds.
        const std::uint16_t firstSequence = m_sequence;
        // Due at once, so one request goes out even when the deadline has already passed.
        auto nextRequest = start;
        int attempts = 0;
        int sent = 0;
        int sendError = 0;
        int receiveError = 0;
        for (;;) {
            const auto now = Clock::now();
            if (attempts < m_count && now >= nextRequest) {
                if (sendRequest(fd.get(), v6))
                    ++sent;
                else
                    sendError = errno;
                // Failed sends count as attempts too, so that a network that is down cannot make
                // the round send without end.
                ++attempts;
                // Counted from now and not from the planned time, so a late wake-up is not
                // followed by a burst of requests.
                nextRequest = now + spacing;
            }
            if (const auto request = takeReply(fd.get(), raw, v6, firstSequence, receiveError))
                return pass(what + ": reply to request " + std::to_string(*request) + " of " +
                            std::to_string(attempts));
            // Nothing sent at all (no route): no reply can come.
            if (Clock::now() >= deadline || (attempts == m_count && sent == 0))
                break;
            // Sleeps until a reply arrives or the next request is due; after the last request it
            // waits for the deadline alone. Either way the loop then looks for a reply before it
            // tests the deadline, so one that came just in time still counts.
            platform::waitReady(fd.get(), POLLIN,
                                attempts < m_count ? std::min(nextRequest, deadline) : deadline);
        }
        if (sent == 0)
            return fail(sendError, what + ": cannot send: " + errorText(sendError));
        // An error received in answer to a ping says more than a failed send, so it goes first.
        // With neither, the silence itself is reported as ENETUNREACH.
        const int lastError = receiveError != 0 ? receiveError : sendError;
        return fail(lastError != 0 ? lastError : ENETUNREACH,
                    "no reply from " + spec().target + " to " + std::to_string(sent) +
                        (sent == 1 ? " ping" : " pings") +
                        (lastError != 0 ? " (" + errorText(lastError) + ")" : ""));
    }

private:
    // Type and code take a byte each; checksum, identifier and sequence number take two each: 8 in
    // all. The 8 bytes of the cookie follow.
    static constexpr std::size_t HeaderSize = 8;
    static constexpr std::size_t PacketSize = HeaderSize + 8;

    bool sendRequest(int fd, bool v6)
    {
        // Starts as zeros, which leaves the code 0 and the checksum field 0, as internetChecksum()
        // needs it.
        std::array<unsigned char, PacketSize> packet{};
        packet[0] = v6 ? 128 : 8; // echo request
        storeBigEndian(&packet[4], m_identifier);
        // The number moves on even if the send fails, so a reply's number matches the attempt's
        // place in the round.
        storeBigEndian(&packet[6], m_sequence++);
        std::copy(m_cookie.begin(), m_cookie.end(), packet.begin() + HeaderSize);
        // ICMPv6 checksums cover a pseudo-header: the kernel fills them in.
        if (!v6)
            storeBigEndian(&packet[2], internetChecksum(packet));
        ssize_t rc;
        do
            rc = sendto(fd, packet.data(), packet.size(), 0, m_address->get(), m_address->length);
        while (rc < 0 && errno == EINTR);
        // True when the whole packet was taken.
        return rc == static_cast<ssize_t>(packet.size());
    }

    // The number (from 1) of this round's request that a waiting reply answers; nullopt once none waits.
    std::optional<int> takeReply(int fd, bool raw, bool v6, std::uint16_t firstSequence, int& receiveError)
    {
        std::array<unsigned char, 2048> buffer;
        for (;;) {
            // Does not wait: run() does the waiting, and this loop goes through what has already
            // arrived until a reply matches or nothing is left.
            const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                // An ICMP error on a ping socket, or nothing more waiting.
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    receiveError = errno;
                return std::nullopt;
            }
            std::span<const unsigned char> message(buffer.data(), static_cast<std::size_t>(got));
            // A raw IPv4 socket reads the IP header too.
            if (raw && !v6 && !message.empty()) {
                // The low four bits of the first byte give the header's length in 32-bit words:
                // 0x45 means 5 * 4 = 20 bytes, after which the ICMP message begins.
                const std::size_t ipHeaderSize = (message[0] & 0x0fu) * 4u;
                if (message.size() < ipHeaderSize)
                    continue;
                message = message.subspan(ipHeaderSize);
            }
            // 129 and 0 are the echo reply types of ICMPv6 and ICMP. The size test comes first, as
            // the fields read below must lie within the message.
            if (message.size() < PacketSize || message[0] != (v6 ? 129 : 0) || message[1] != 0)
                continue;
            // Left out for a ping socket, where the kernel has put its own identifier in place of
            // m_identifier.
            if (raw && loadBigEndian(&message[4]) != m_identifier)
                continue;
            // Sixteen bits of identifier can coincide with another program's; the echoed cookie
            // settles whose request it was.
            if (!std::equal(m_cookie.begin(), m_cookie.end(), message.begin() + HeaderSize))
                continue;
            // The subtraction wraps at 16 bits as the sequence does: a round that began at 65534
            // sees a reply to 1 as 3, its fourth request. A late reply to 65533 becomes 65535,
            // beyond the number sent, and is passed over.
            const auto request = static_cast<std::uint16_t>(loadBigEndian(&message[6]) - firstSequence);
            if (request < static_cast<std::uint16_t>(m_sequence - firstSequence))
                return request + 1;
        }
    }

    int m_count;
    std::uint16_t m_identifier;
    // Goes on from round to round, so that a late reply to the last round does not count.
    std::uint16_t m_sequence = 0;
    std::array<unsigned char, 8> m_cookie{};
    // Empty when the target is not a numeric address.
    std::optional<SocketAddress> m_address;
};

// Runs a program with a deadline and passes when it exits with 0. The other ways to end are told
// apart by code and text.
class TestBinaryCheck final : public HealthCheck
{
public:
    explicit TestBinaryCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point deadline) override
    {
        const std::string what = "test-binary " + spec().target;
        // As the watchdog daemon calls the programs of its test directory: with "test".
        const auto result = platform::runChildProcess(spec().target, {"test"}, deadline);
        // What result.value means depends on result.end: an exit status, a signal number or, for
        // Failed, an error number.
        switch (result.end) {
        case platform::ChildResult::End::Exited:
            if (result.value == 0)
                return pass(what + ": passed");
            // The program's own status is passed on as the error code, so it can use the
            // watchdog's numbers itself.
            return fail(result.value, what + " exited with " + std::to_string(result.value));
        case platform::ChildResult::End::Signalled: {
            // Gives the name without its prefix, such as "KILL", and null for signals that have
            // none, such as the real-time ones; those are shown by number.
            const char* name = sigabbrev_np(result.value);
            return fail(KilledBySignal,
                        what + " was killed by " +
                            (name ? "SIG" + std::string(name) : "signal " + std::to_string(result.value)));
        }
        case platform::ChildResult::End::TimedOut:
            return fail(NotDoneInTime, what + " did not finish in time and was killed");
        case platform::ChildResult::End::Failed:
            // Failed leaves the switch for the return below it, which turns the error number into
            // text.
            break;
        }
        return fail(result.value, what + ": " + errorText(result.value));
    }
};

// Proves that a directory can be written by a full cycle in it: create a file, write, sync, read
// back, close and remove.
class WritableCheck final : public HealthCheck
{
public:
    explicit WritableCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const std::string what = "writable " + spec().target;
        // Unique across processes and boots, so that a file left by a crash never blocks the next one.
        static std::atomic<unsigned> s_counter{0};
        // The process id and the counter keep running checks apart; the random part covers process
        // ids that come again after a restart.
        const std::string name = ".tolvane-feed-writable-" + std::to_string(getpid()) + "-" +
                                 std::to_string(s_counter++) + "-" + std::to_string(randomBits());
        const std::string path = spec().target + "/" + name;
        // O_EXCL makes the open fail if the name exists, so the unlink() below removes a file that
        // this call created.
        platform::UniqueFd fd(
            open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!fd) {
            const int error = errno;
            return fail(error, what + ": cannot create a file: " + errorText(error));
        }
        // release() hands the descriptor over, so that it is closed once, there, where the result
        // of close() can be looked at. The content is the file's own name and a newline.
        Probe probe = writeAndReadBack(fd.release(), name + "\n");
        // Removes the file after a failed probe too. A failure to remove it is reported only if
        // the rest passed, so it does not hide the first failure.
        if (unlink(path.c_str()) != 0 && probe.passing) {
            const int error = errno;
            return fail(error, what + ": cannot remove " + name + ": " + errorText(error));
        }
        if (!probe.passing)
            probe.detail = what + ": " + probe.detail;
        else
            probe.detail = what + ": written, synced and read back";
        return probe;
    }

private:
    // Takes fd and closes it: a close can report what the write left to it (NFS, a full quota).
    static Probe writeAndReadBack(int fd, const std::string& content)
    {
        // For failures while fd is still open: takes errno before close() can change it, then
        // closes. The caller must return at once and not use fd again.
        const auto failure = [fd](const char* step) {
            const int error = errno;
            close(fd);
            return fail(error, std::string(step) + ": " + errorText(error));
        };
        std::size_t done = 0;
        // write() may take a part only, so it goes on from done until all is written.
        while (done < content.size()) {
            const ssize_t wrote = write(fd, content.data() + done, content.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure, as going on without progress could loop forever.
            if (wrote <= 0)
                return failure("write failed");
            done += static_cast<std::size_t>(wrote);
        }
        // Without it the data could still be waiting in memory, and a failing disk would not show.
        if (fsync(fd) != 0)
            return failure("fsync failed");
        // One byte longer than the content, so that a file with more in it than was written is
        // found out by its length.
        std::string back(content.size() + 1, '\0');
        done = 0;
        while (done < back.size()) {
            // Reads from an explicit offset, as the file position stands at the end after the
            // write.
            const ssize_t got = pread(fd, back.data() + done, back.size() - done, static_cast<off_t>(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return failure("read back failed");
            // The end of the file is the normal way out, since the buffer has room for one byte
            // more than is expected.
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        // Not through failure(), which would close fd a second time: Linux has released the
        // descriptor even when close() reports an error.
        if (close(fd) != 0) {
            const int error = errno;
            return fail(error, "close failed: " + errorText(error));
        }
        // Cut to what was really read, so that the comparison sees the true length and not the
        // padding.
        back.resize(done);
        if (back != content)
            return fail(EIO, "read back " + std::to_string(back.size()) + " bytes unlike the " +
                                 std::to_string(content.size()) + " written");
        // No detail here: run() writes the text of a passing probe.
        return pass({});
    }
};

// Compares a limit in percent with the share of the last 60 seconds in which all non-idle tasks
// were stalled on memory at once.
class MemoryPressureCheck final : public HealthCheck
{
public:
    explicit MemoryPressureCheck(const CheckSpec& spec) : HealthCheck(spec) {}

    Probe run(Clock::time_point) override
    {
        const char* path = "/proc/pressure/memory";
        const auto [error, text] = readSmallFile(path, 4096);
        if (error == ENOENT)
            return fail(ENOENT,
                        "no /proc/pressure/memory: the kernel has no pressure stall information (PSI)");
        if (error == EOPNOTSUPP)
            return fail(EOPNOTSUPP, "/proc/pressure/memory: pressure stall information is off (psi=0)");
        if (error != 0)
            return fail(error, std::string(path) + ": " + errorText(error));
        std::optional<double> average;
        // The "some" line has an avg60 too, so the line is chosen first and the word after: "full
        // avg10=0.00 avg60=1.25 avg300=0.40" gives 1.25.
        if (const auto full = lineAfter(text, "full ")) {
            for (const auto word : words(*full)) {
                if (word.starts_with("avg60="))
                    average = parseNumber<double>(word.substr(6));
            }
        }
        if (!average)
            return fail(EINVAL, std::string(path) + " has no full avg60");
        const std::string reading = "memory pressure full avg60 " + formatFixed(*average, 2) + "%";
        const std::string limit = formatNumber(spec().limit) + "%";
        // Reaching the limit fails, as for load and temperature.
        if (*average >= spec().limit)
            return fail(ENOMEM, reading + " reached " + limit);
        return pass(reading + ", below " + limit);
    }
};

// Passes when a TCP connection to the target is made before the deadline. No data is sent, and the
// connection is closed on return.
class TcpCheck final : public HealthCheck
{
public:
    // The target is parsed once; if it is not valid, the reason stays in m_invalid and run()
    // reports it in each round.
    explicit TcpCheck(const CheckSpec& spec) : HealthCheck(spec) { parseTarget(spec.target); }

    Probe run(Clock::time_point deadline) override
    {
        const std::string what = "tcp " + spec().target;
        if (!m_address)
            return fail(EINVAL, what + ": " + m_invalid);
        // Non-blocking, so that connect() returns at once and the wait below is bounded by the
        // deadline, not by the kernel's own retries.
        const platform::UniqueFd fd(
            socket(m_address->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) {
            const int error = errno;
            return fail(error, what + ": " + errorText(error));
        }
        if (connect(fd.get(), m_address->get(), m_address->length) != 0) {
            // With either of these two the connection attempt goes on in the kernel, so it is
            // waited for and not started again.
            if (errno != EINPROGRESS && errno != EINTR) {
                const int error = errno;
                return fail(error, what + ": " + errorText(error));
            }
            if (platform::waitReady(fd.get(), POLLOUT, deadline) == 0)
                return fail(ETIMEDOUT, what + ": no connection within the time allowed");
            // Being ready says only that the attempt is over; SO_ERROR says how it ended, with 0
            // for connected.
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                error = errno;
            if (error != 0)
                return fail(error, what + ": " + errorText(error));
        }
        return pass(what + ": connected");
    }

private:
    void parseTarget(const std::string& target)
    {
        std::string host;
        std::string_view port;
        if (target.starts_with('[')) {
            const std::size_t close = target.find(']');
            // A colon and at least that one character must follow the bracket; the size is tested
            // before target[close + 1] is read.
            if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
                m_invalid = "not [IPv6]:PORT";
                return;
            }
            // For "[::1]:22" the bracket is at 4: the host is the 3 characters from 1, "::1", and
            // the port starts at 6.
            host = target.substr(1, close - 1);
            port = std::string_view(target).substr(close + 2);
        } else {
            const std::size_t colon = target.rfind(':');
            // The first and the last colon must be the same one: in "::1:22" nothing tells where
            // the address ends and the port begins.
            if (colon == std::string::npos || target.find(':') != colon) {
                m_invalid = "not HOST:PORT (an IPv6 address goes in brackets: [::1]:22)";
                return;
            }
            host = target.substr(0, colon);
            port = std::string_view(target).substr(colon + 1);
        }
        const auto number = parseNumber<int>(port);
        // Port 0 is refused here, as nothing can be connected to at it.
        if (!number || *number < 1 || *number > 65535) {
            m_invalid = "no port number from 1 to 65535";
            return;
        }
        int lookupError = 0;
        // The port goes in as the parsed number written out again, which also gives the terminated
        // string that getaddrinfo() needs.
        m_address = numericAddress(host, std::to_string(*number).c_str(), SOCK_STREAM, lookupError);
        if (!m_address)
            m_invalid = lookupError == EAI_NONAME
                            ? "the host must be a numeric IPv4 or IPv6 address: names are not looked up"
                            : std::string(gai_strerror(lookupError));
    }

    std::optional<SocketAddress> m_address;
    // Empty unless parseTarget() found fault with the target.
    std::string m_invalid;
};

} // namespace

HealthCheck::HealthCheck(const CheckSpec& spec) : m_spec(spec)
{
}

HealthCheck::~HealthCheck() = default;

const CheckSpec& HealthCheck::spec() const
{
    return m_spec;
}

// Makes the object for one configured check. The result is null for the Unit and Pid1 kinds, which
// have no class here, so the caller must test it.
std::unique_ptr<HealthCheck> makeHealthCheck(const CheckSpec& spec, const FeedConfig& config)
{
    switch (spec.kind) {
    case CheckKind::Pidfile:
        return std::make_unique<PidfileCheck>(spec);
    case CheckKind::File:
        return std::make_unique<FileCheck>(spec);
    case CheckKind::Load1:
        // The number is the average's place in /proc/loadavg, which lists 1, 5 and 15 minutes in
        // this order.
        return std::make_unique<LoadCheck>(spec, 0, "1-minute");
    case CheckKind::Load5:
        return std::make_unique<LoadCheck>(spec, 1, "5-minute");
    case CheckKind::Load15:
        return std::make_unique<LoadCheck>(spec, 2, "15-minute");
    case CheckKind::MinMemory:
        return std::make_unique<MinMemoryCheck>(spec);
    case CheckKind::Temperature:
        return std::make_unique<TemperatureCheck>(spec);
    case CheckKind::Interface:
        return std::make_unique<InterfaceCheck>(spec);
    case CheckKind::Ping:
        // The one check that needs more than its spec: the number of requests per round is a
        // setting of the whole configuration.
        return std::make_unique<PingCheck>(spec, config.pingCount);
    case CheckKind::TestBinary:
        return std::make_unique<TestBinaryCheck>(spec);
    case CheckKind::Writable:
        return std::make_unique<WritableCheck>(spec);
    case CheckKind::MemoryPressure:
        return std::make_unique<MemoryPressureCheck>(spec);
    case CheckKind::Tcp:
        return std::make_unique<TcpCheck>(spec);
    case CheckKind::Unit:
    case CheckKind::Pid1:
        break;
    }
    return nullptr;
}

} // namespace feed
