// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/deviceregistry.h"
#include "platform/os/pipehandle.h"
#include "protocol/guid.h"

// Finds the board among the present device interfaces of its class and opens its pipes. It owns no
// handle: the pipes it opens belong to the caller.
class CUsbIF
{
public:
    CUsbIF();
    // Discovery through another registry (tests script one).
    explicit CUsbIF(platform::DeviceRegistry& registry);
    virtual ~CUsbIF();

    void SetGuid(protocol::Guid guid);
    // 1 when a present interface was found and its path stored, else 0 with the path unchanged.
    int FindDevice();
    // Opens "<device path>/<pipeName>", or the device path itself for a null name; InvalidHandle on failure.
    platform::Handle OpenPipe(const char* pipeName);

    const char* devicePath() const { return m_szDevicePath; }

    static constexpr std::uint32_t MaxInterfaces = 127;
    static constexpr std::size_t DevicePathSize = 256;

private:
    platform::DeviceRegistry& m_registry;
    protocol::Guid m_guid;
    char m_szDevicePath[DevicePathSize];
};
