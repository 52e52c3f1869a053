#include "source/boardlink.h"

#include "protocol/report.h"

std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked)
{
    if (started)
        return protocol::WD_CMD_RUN;
    if (!startOnPowerUpChecked)
        return protocol::WD_CMD_STOP;
    return std::nullopt;
}
