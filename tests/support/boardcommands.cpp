// SPDX-License-Identifier: MIT

#include "tests/support/boardcommands.h"

namespace testsupport {

// Turns named fields into the bytes of a command report and prepares board settings, so that a
// test states only the values it cares about. run() goes through command() and varies just the
// timeout.
protocol::Report command(const CommandFields& fields)
{
    // Zeroes the report first, so bytes that no field covers have a known value.
    protocol::Report bytes{};
    protocol::storeCommandWord(bytes.data(), fields.word);
    protocol::storeTimeout(bytes.data(), fields.timeoutMs);
    protocol::storeTimeoutPowerUp(bytes.data(), fields.powerUpMs);
    bytes[protocol::StartOnLaunchOffset] = fields.options[0];
    bytes[protocol::MinimizeOnLaunchOffset] = fields.options[1];
    bytes[protocol::StartOnPowerUpOffset] = fields.options[2];
    bytes[protocol::OutputsOffset] = fields.outputs;
    bytes[protocol::Byte42Offset] = fields.byte42;
    return bytes;
}

protocol::Report run(std::int32_t timeoutMs)
{
    // Fields not named here keep the defaults of CommandFields, such as 60000 for powerUpMs.
    return command({.word = protocol::WD_CMD_RUN, .timeoutMs = timeoutMs});
}

board::Settings startOnPowerUp(std::uint32_t powerUpMs)
{
    board::Settings settings;
    settings.powerUpTimeoutMs = powerUpMs;
    settings.startOnPowerUp = protocol::OptionSet;
    return settings;
}

} // namespace testsupport
