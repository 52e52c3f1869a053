// SPDX-License-Identifier: MIT

#pragma once

#include <cstdint>
#include <optional>

// The per-cycle choice of command word: RUN while started, STOP while stopped, and nothing (the word
// keeps what it held) while stopped with start-on-power-up checked.
std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked);

// The word each cycle sends. While the machine is awake, commandWordFor's word, or the word it last chose
// when it chooses none (0 at first, as the report starts zeroed). While the machine prepares to sleep,
// STOP whatever the window says, as a board left armed would reset the sleeping machine; after the
// wake-up the rule goes on from the word it had kept. One per worker.
class CommandWordRule
{
public:
    std::uint32_t next(bool started, bool startOnPowerUpChecked, bool sleeping);

private:
    std::uint32_t m_kept = 0;
};
