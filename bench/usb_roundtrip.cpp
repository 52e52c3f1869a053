// SPDX-License-Identifier: MIT

// One 64-byte command write and one status read against the emulated USB board of the tests (under
// umockdev, with the real libusb): through CUsbIF's pipes and tolvane-usb, against the baseline of the
// same two bulk transfers done by libusb directly in this process. 2,000 round trips each after a
// warm-up: median, p99 and their ratios. Then tolvane-usb's CPU while it serves one board polled at the
// program's cadence, and the time from a client giving up a read to the board seeing its URB discarded.
#include "platform/os/pipehandle.h"
#include "protocol/pipes.h"
#include "source/usbif.h"
#include "tests/support/childprocess.h"
#include "tests/support/emulatedusb.h"
#include "tests/support/tempruntimedir.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int RoundTrips = 2000;
constexpr int WarmUps = 100;
constexpr int Cancels = 100;

[[noreturn]] void fail(const char* what, int error)
{
    std::fprintf(stderr, "%s: %s\n", what, libusb_error_name(error));
    std::exit(1);
}

double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

struct Figures
{
    double median, p99, max; // microseconds
};

Figures summarise(const char* what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    const Figures figures{samples[samples.size() / 2], samples[samples.size() * 99 / 100], samples.back()};
    std::printf("%s: median %.1f us, p99 %.1f us, max %.1f us (%zu samples)\n", what, figures.median,
                figures.p99, figures.max, samples.size());
    return figures;
}

template <typename RoundTrip> Figures measure(const char* what, RoundTrip roundTrip)
{
    for (int i = 0; i < WarmUps; ++i)
        roundTrip();
    std::vector<double> samples;
    for (int i = 0; i < RoundTrips; ++i) {
        const auto start = Clock::now();
        roundTrip();
        samples.push_back(micros(Clock::now() - start));
    }
    return summarise(what, std::move(samples));
}

// One transfer of a fixed buffer, waited for by the caller while the event thread completes it.
class Transfer
{
public:
    Transfer(libusb_device_handle* handle, unsigned char endpoint) : m_transfer(libusb_alloc_transfer(0))
    {
        libusb_fill_bulk_transfer(m_transfer, handle, endpoint, m_buffer, sizeof m_buffer, &Transfer::done,
                                  this, 0);
    }
    ~Transfer() { libusb_free_transfer(m_transfer); }

    void submit()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = false;
        }
        if (const int error = libusb_submit_transfer(m_transfer); error != 0)
            fail("libusb_submit_transfer", error);
    }

    libusb_transfer_status wait()
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [this] { return m_done; });
        return m_status;
    }

    void cancel() { libusb_cancel_transfer(m_transfer); }

private:
    static void LIBUSB_CALL done(libusb_transfer* transfer)
    {
        auto* self = static_cast<Transfer*>(transfer->user_data);
        std::lock_guard lock(self->m_mutex);
        self->m_status = transfer->status;
        self->m_done = true;
        self->m_finished.notify_one();
    }

    libusb_transfer* m_transfer;
    unsigned char m_buffer[testsupport::EmulatedUsbBoard::MaxPacketSize] = {};
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    libusb_transfer_status m_status = LIBUSB_TRANSFER_ERROR;
};

struct Endpoints
{
    unsigned char in = 0;
    unsigned char out = 0;
};

Endpoints bulkEndpoints(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (const int error = libusb_get_active_config_descriptor(device, &config); error != 0)
        fail("libusb_get_active_config_descriptor", error);
    Endpoints endpoints;
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
        if ((endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
            continue;
        (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN ? endpoints.in : endpoints.out) =
            endpoint.bEndpointAddress;
    }
    libusb_free_config_descriptor(config);
    return endpoints;
}

libusb_device_handle* openBoard(libusb_context* context, const testsupport::UsbBoardSpec& spec)
{
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < count && !handle; ++i) {
        if (libusb_get_bus_number(devices[i]) != spec.bus ||
            libusb_get_device_address(devices[i]) != spec.address)
            continue;
        if (const int error = libusb_open(devices[i], &handle); error != 0)
            fail("libusb_open", error);
    }
    libusb_free_device_list(devices, 1);
    if (!handle)
        fail("no emulated board found", LIBUSB_ERROR_NOT_FOUND);
    if (libusb_kernel_driver_active(handle, 0) == 1)
        libusb_detach_kernel_driver(handle, 0);
    if (const int error = libusb_claim_interface(handle, 0); error != 0)
        fail("libusb_claim_interface", error);
    return handle;
}

// The program's cadence: a write, 100 ms, a read, 50 ms; for a while.
constexpr auto Served = 10s;
template <typename Write, typename Read> void atTheProgramsCadence(Write write, Read read)
{
    for (const auto end = Clock::now() + Served; Clock::now() < end;) {
        write();
        std::this_thread::sleep_for(100ms);
        read();
        std::this_thread::sleep_for(50ms);
    }
}

double threadCpuSeconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double percentOfACore(double cpuSeconds)
{
    return cpuSeconds * 100 / static_cast<double>(Served.count());
}

struct Baseline
{
    Figures roundTrip;
    double cadenceCpu; // seconds, of the caller and the event thread
};

// The baseline: both transfers by libusb in this process, asynchronous with one event thread.
Baseline direct(const testsupport::UsbBoardSpec& spec)
{
    libusb_context* context = nullptr;
    if (const int error = libusb_init(&context); error != 0)
        fail("libusb_init", error);
    libusb_device_handle* handle = openBoard(context, spec);
    const Endpoints endpoints = bulkEndpoints(libusb_get_device(handle));
    std::atomic<bool> stopping{false};
    std::thread events([&] {
        while (!stopping.load())
            libusb_handle_events(context);
    });
    Baseline baseline;
    {
        Transfer out(handle, endpoints.out);
        Transfer in(handle, endpoints.in);
        const auto write = [&] {
            out.submit();
            if (out.wait() != LIBUSB_TRANSFER_COMPLETED)
                fail("bulk OUT", LIBUSB_ERROR_IO);
        };
        const auto read = [&] {
            in.submit();
            if (in.wait() != LIBUSB_TRANSFER_COMPLETED)
                fail("bulk IN", LIBUSB_ERROR_IO);
        };
        baseline.roundTrip = measure("libusb directly", [&] {
            write();
            read();
        });
        // The emulation's own thread runs in this process too: only the two threads a driver has count.
        clockid_t eventClock;
        pthread_getcpuclockid(events.native_handle(), &eventClock);
        const double before = threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) + threadCpuSeconds(eventClock);
        atTheProgramsCadence(write, read);
        baseline.cadenceCpu =
            threadCpuSeconds(CLOCK_THREAD_CPUTIME_ID) + threadCpuSeconds(eventClock) - before;
    }
    stopping = true;
    libusb_interrupt_event_handler(context);
    events.join();
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    libusb_exit(context);
    return baseline;
}

// Seconds on a CPU of every thread of a process.
double cpuSeconds(int pid)
{
    double total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (!directory)
        return 0;
    while (const dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        double onCpu = 0;
        if (schedstat >> onCpu)
            total += onCpu / 1e9;
    }
    closedir(directory);
    return total;
}

// The pipes the program opens, found as it finds them.
struct Pipes
{
    platform::Handle read = platform::InvalidHandle;
    platform::Handle write = platform::InvalidHandle;
};

Pipes openPipes(CUsbIF& usb)
{
    if (!usb.FindDevice())
        fail("tolvane-usb published no board", LIBUSB_ERROR_NOT_FOUND);
    return {usb.OpenPipe(protocol::ReadPipeName), usb.OpenPipe(protocol::WritePipeName)};
}

} // namespace

int main(int argc, char** argv)
{
    testsupport::reexecUnderUmockdev(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TOLVANE-USB\n", argv[0]);
        return 2;
    }
    const testsupport::TempRuntimeDir runtime;
    testsupport::UsbTestbed testbed;
    testsupport::EmulatedUsbBoard& board = testbed.plug();
    const auto status = [] { return std::vector<std::uint8_t>(protocol::MaxPacketSize, 0x5A); };
    board.setAutoIn(status);
    const Baseline baseline = direct(board.spec());

    testsupport::ChildProcess driver(argv[1], {});
    CUsbIF usb;
    usb.SetGuid(protocol::BoardInterfaceClass);
    if (!testsupport::waitUntil([&] { return usb.FindDevice() == 1; }, 10s))
        fail("tolvane-usb published no board", LIBUSB_ERROR_NOT_FOUND);
    Pipes pipes = openPipes(usb);
    std::uint8_t command[protocol::MaxPacketSize] = {};
    std::uint8_t report[protocol::MaxPacketSize];
    std::uint32_t moved = 0;
    const auto exchange = [&] {
        if (!platform::writeFile(pipes.write, command, sizeof command, &moved) || moved != sizeof command ||
            !platform::readFile(pipes.read, report, sizeof report, &moved) || moved != sizeof report)
            fail("round trip through tolvane-usb", LIBUSB_ERROR_IO);
    };
    const Figures driven = measure("CUsbIF's pipes and tolvane-usb", exchange);
    std::printf("ratio to libusb directly: median %.2f, p99 %.2f\n",
                driven.median / baseline.roundTrip.median, driven.p99 / baseline.roundTrip.p99);

    const double cpuBefore = cpuSeconds(driver.pid());
    atTheProgramsCadence(
        [&] {
            if (!platform::writeFile(pipes.write, command, sizeof command, &moved))
                fail("write at the program's cadence", LIBUSB_ERROR_IO);
        },
        [&] {
            if (!platform::readFile(pipes.read, report, sizeof report, &moved))
                fail("read at the program's cadence", LIBUSB_ERROR_IO);
        });
    const double cpu = cpuSeconds(driver.pid()) - cpuBefore;
    // Under the emulation every ioctl is a round trip to the testbed's thread, paid by the thread that
    // makes it: the baseline pays the same, so the difference is what the driver itself costs.
    std::printf(
        "at the program's cadence for %lld s: tolvane-usb %.3f %% of a core, libusb directly %.3f %%, "
        "the driver's own share %.3f %%\n",
        static_cast<long long>(Served.count()), percentOfACore(cpu), percentOfACore(baseline.cadenceCpu),
        percentOfACore(cpu - baseline.cadenceCpu));
    platform::closeHandle(pipes.read);
    platform::closeHandle(pipes.write);

    // A read nobody answers, given up by the client: the time until the board has its URB discarded.
    board.setAutoIn({});
    std::vector<double> cancels;
    for (int i = 0; i < Cancels; ++i) {
        const platform::Handle read = usb.OpenPipe(protocol::ReadPipeName);
        const std::size_t before = board.discarded();
        if (platform::readFile(read, report, sizeof report, &moved, 20ms))
            fail("a read nobody answers was answered", LIBUSB_ERROR_IO);
        const auto gaveUp = Clock::now();
        if (!board.waitFor([&] { return board.discarded() > before; }, 5s))
            fail("the URB of a read given up was never discarded", LIBUSB_ERROR_TIMEOUT);
        cancels.push_back(micros(Clock::now() - gaveUp));
        platform::closeHandle(read);
    }
    summarise("client gives up a read to URB discarded", std::move(cancels));
    driver.signal(SIGTERM);
    return driver.waitForExit(5s) == 0 ? 0 : 1;
}
