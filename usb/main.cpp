// SPDX-License-Identifier: MIT

// tolvane-usb: serves the watchdog boards on the USB bus to the program, as they come and go.

#include "platform/os/blockedsignals.h"
#include "usb/probe.h"
#include "usb/usbcontext.h"
#include "usb/usbdriver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace {

constexpr const char* Usage = R"(usage:
  tolvane-usb          serve every board udev marked with TOLVANE_BOARD=1, until SIGINT or SIGTERM
  tolvane-usb --probe  list the USB devices that could be the board, each with its udev rule line
  tolvane-usb --help | --version
)";

int serve()
{
    // Blocked before libusb starts its threads, so only the loop below takes them.
    const platform::BlockedSignals stopSignals({SIGINT, SIGTERM});
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    usb::UsbContext context(&error);
    if (!context) {
        std::fprintf(stderr, "tolvane-usb: %s\n", error.c_str());
        return 1;
    }
    usb::UsbDriver driver(context);
    if (!driver.start(&error)) {
        std::fprintf(stderr, "tolvane-usb: %s\n", error.c_str());
        return 1;
    }
    context.startEvents();
    pollfd fds[2] = {{stopSignals.fd(), POLLIN, 0}, {driver.noticeFd(), POLLIN, 0}};
    for (;;) {
        driver.handleHotplug();
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "tolvane-usb: poll failed: %s\n", std::strerror(errno));
            return 1;
        }
        if (fds[0].revents)
            return 0; // the driver and then the context withdraw every board on the way out
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 1)
        return serve();
    const char* option = argv[1];
    if (argc == 2 && (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0)) {
        std::fputs(Usage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(option, "--version") == 0) {
        std::puts("tolvane-usb " TOLVANE_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(option, "--probe") == 0)
        return usb::probe(stdout);
    if (option[0] == '-')
        std::fprintf(stderr, "tolvane-usb: unknown option %s\n%s", option, Usage);
    else
        std::fprintf(stderr, "tolvane-usb: unexpected argument %s\n%s", option, Usage);
    return 2;
}
