// SPDX-License-Identifier: MIT

#include "feed/boardstatus.h"

namespace feed {

std::string describeStatus(const protocol::Report& status)
{
    const std::uint8_t* report = status.data();
    // Gives text rather than a bool, so it can be joined straight into the lines below; the
    // qualified call inside reaches the protocol's function, not this lambda.
    auto option = [report](std::size_t offset) { return protocol::option(report, offset) ? "on" : "off"; };
    std::string lines = "timeout=" + std::to_string(protocol::timeout(report)) + "\n" +
                        "timeout_power_up=" + std::to_string(protocol::timeoutPowerUp(report)) + "\n" +
                        "start_on_launch=" + option(protocol::StartOnLaunchOffset) + "\n" +
                        "minimize_on_launch=" + option(protocol::MinimizeOnLaunchOffset) + "\n" +
                        "start_on_power_up=" + option(protocol::StartOnPowerUpOffset) + "\n";
    const auto serial = protocol::serial(report);
    lines += "serial=" + std::to_string(serial[0]) + "." + std::to_string(serial[1]) + "." +
             std::to_string(serial[2]) + "." + std::to_string(serial[3]) + "\n";
    // Inputs count from 0 in the report but from 1 in the text, so input 0, when set, prints
    // "IN1=1".
    for (std::size_t input = 0; input < protocol::InputCount; ++input)
        lines += "IN" + std::to_string(input + 1) + "=" + (protocol::input(report, input) ? "1" : "0") + "\n";
    return lines;
}

} // namespace feed
