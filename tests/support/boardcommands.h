// SPDX-License-Identifier: MIT

#pragma once

#include "board/firmware.h"
#include "protocol/report.h"

#include <cstdint>

namespace testsupport {

// A command report's fields; the defaults make a RUN that the board acts on.
struct CommandFields
{
    std::uint32_t word = protocol::WD_CMD_RUN;
    std::int32_t timeoutMs = 1000;
    std::int32_t powerUpMs = 60000;
    std::uint8_t options[3] = {0x00, 0x00, 0x00};
    std::uint8_t outputs = 0;
    std::uint8_t byte42 = protocol::Byte42Value;
};

protocol::Report command(const CommandFields& fields);
protocol::Report run(std::int32_t timeoutMs);
board::Settings startOnPowerUp(std::uint32_t powerUpMs);

} // namespace testsupport
