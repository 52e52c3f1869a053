// SPDX-License-Identifier: MIT

// One command write and one status read through CUsbIF's pipes against the simulated board, timed per
// round trip; the baseline is the same two exchanges over a bare SOCK_SEQPACKET socket pair answered by
// a thread that does nothing else. Prints median, p99 and max of both and their ratios.
#include "board/simulatedboard.h"
#include "protocol/pipes.h"
#include "protocol/report.h"
#include "source/usbif.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// At this count the median is sorted sample 5000 and p99 is sample 9900, so 99 samples lie beyond
// the p99 figure.
constexpr int RoundTrips = 10000;

struct Figures
{
    double median, p99, max; // microseconds
};

// Sorts its own copy of the samples and picks by position, without interpolating. It needs at
// least one sample: an empty vector has no element to index and no back().
Figures summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
}

// Times each call on its own instead of dividing a total, because p99 and max need the single
// values. The callable must finish a whole round trip before it returns.
template <typename RoundTrip> Figures measure(RoundTrip roundTrip)
{
    for (int i = 0; i < 200; ++i) // warm up
        roundTrip();
    std::vector<double> samples;
    // Room for every sample is taken beforehand, so the vector never reallocates between two timed
    // calls.
    samples.reserve(RoundTrips);
    for (int i = 0; i < RoundTrips; ++i) {
        const auto start = Clock::now();
        roundTrip();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarise(std::move(samples));
}

// Plays both exchanges over the socket pair: the caller holds pair[0] and the echo thread pair[1].
// SOCK_SEQPACKET keeps packet boundaries, so one recv returns one packet and its length alone
// tells a write from a read.
Figures baseline()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        std::exit(1);
    std::thread echo([fd = pair[1]] {
        std::uint8_t buffer[protocol::ReportSize] = {};
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            // A 64-byte packet is a write (answer a count), a 1-byte one a read (answer a report).
            const std::uint8_t count[4] = {64, 0, 0, 0};
            if (n == 64)
                send(fd, count, sizeof count, MSG_NOSIGNAL);
            else
                send(fd, buffer, sizeof buffer, MSG_NOSIGNAL);
        }
    });
    protocol::Report tx{}, rx{};
    std::uint8_t count[4];
    const std::uint8_t request = 0;
    // Each send is followed by its recv, so at most one request is under way and the replies
    // cannot be mixed up.
    Figures figures = measure([&] {
        send(pair[0], tx.data(), tx.size(), MSG_NOSIGNAL);
        recv(pair[0], count, sizeof count, 0);
        send(pair[0], &request, 1, MSG_NOSIGNAL);
        recv(pair[0], rx.data(), rx.size(), 0);
    });
    // Closing this end makes the thread's recv return 0, which ends its loop; without it join()
    // would wait forever. pair[1] is closed only after the join because the thread uses it until
    // then.
    close(pair[0]);
    echo.join();
    close(pair[1]);
    return figures;
}

} // namespace

int main()
{
    char pattern[] = "/tmp/tolvane-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    // Set before the board and CUsbIF exist, so that whatever they look up under this variable is
    // found in the fresh directory.
    setenv("XDG_RUNTIME_DIR", pattern, 1);
    // Declared outside the block so that the figures outlive it. The block ends the board and
    // CUsbIF before the directory is removed and before the baseline is timed.
    Figures ours{};
    {
        board::BoardOptions options;
        options.eepromPath = std::string(pattern) + "/eeprom";
        board::SimulatedBoard board(options);
        std::string error;
        if (!board.start(&error)) {
            std::fprintf(stderr, "board: %s\n", error.c_str());
            return 1;
        }
        CUsbIF usb;
        usb.SetGuid(protocol::BoardInterfaceClass);
        if (!usb.FindDevice())
            return 1;
        platform::Handle hRead = usb.OpenPipe(protocol::ReadPipeName);
        platform::Handle hWrite = usb.OpenPipe(protocol::WritePipeName);
        protocol::Report tx{}, rx{};
        protocol::storeByte42(tx.data());
        std::uint32_t written = 0, read = 0;
        ours = measure([&] {
            platform::writeFile(hWrite, tx.data(), protocol::ReportSize, &written);
            platform::readFile(hRead, rx.data(), protocol::ReportSize, &read);
        });
        if (written != protocol::ReportSize || read != protocol::ReportSize)
            return 1;
        platform::closeHandle(hWrite);
        platform::closeHandle(hRead);
    }
    std::filesystem::remove_all(pattern);
    const Figures bare = baseline();

    std::printf("round trip (write 64 + read 64), %d samples, microseconds\n", RoundTrips);
    std::printf("%-28s %10s %10s %10s\n", "", "median", "p99", "max");
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "CUsbIF pipes + board", ours.median, ours.p99, ours.max);
    std::printf("%-28s %10.1f %10.1f %10.1f\n", "bare socket pair (baseline)", bare.median, bare.p99,
                bare.max);
    // Only median and p99 get a ratio; a ratio of the max values would rest on one sample from
    // each side.
    std::printf("%-28s %10.2f %10.2f\n", "ratio", ours.median / bare.median, ours.p99 / bare.p99);
    return 0;
}
