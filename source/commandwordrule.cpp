// SPDX-License-Identifier: MIT

#include "source/commandwordrule.h"

#include "protocol/report.h"

// Chooses a command word from the window's state and remembers the last choice for cycles that
// make none.
std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked)
{
    if (started)
        return protocol::WD_CMD_RUN;
    if (!startOnPowerUpChecked)
        return protocol::WD_CMD_STOP;
    return std::nullopt;
}

std::uint32_t CommandWordRule::next(bool started, bool startOnPowerUpChecked, bool sleeping)
{
    if (const auto word = commandWordFor(started, startOnPowerUpChecked))
        m_kept = *word;
    // Sleep replaces only the returned word; m_kept still follows the window.
    return sleeping ? protocol::WD_CMD_STOP : m_kept;
}
