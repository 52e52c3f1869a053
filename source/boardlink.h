#pragma once

#include <cstdint>
#include <optional>

// The per-cycle choice of command word: RUN while started, STOP while stopped, and nothing (the word
// keeps what it held) while stopped with start-on-power-up checked.
std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked);
