// SPDX-License-Identifier: MIT

#include "source/usbif.h"

#include <cstring>
#include <string>

// Walks the registry's interfaces of one class, keeps the first path that fits the buffer, and
// opens pipes by joining a name to that path. So the order is SetGuid, FindDevice, then OpenPipe.
CUsbIF::CUsbIF() : CUsbIF(platform::systemDeviceRegistry())
{
}

CUsbIF::CUsbIF(platform::DeviceRegistry& registry) : m_registry(registry)
{
    std::memset(m_szDevicePath, 0, sizeof m_szDevicePath);
}

CUsbIF::~CUsbIF() = default;

void CUsbIF::SetGuid(protocol::Guid guid)
{
    m_guid = guid;
}

int CUsbIF::FindDevice()
{
    int result = 0;
    platform::DeviceRegistry::InterfaceSet* set = m_registry.openSet(m_guid);
    if (set) {
        for (std::uint32_t index = 0; index < MaxInterfaces; ++index) {
            const auto enumeration = m_registry.enumerate(set, index);
            if (enumeration == platform::DeviceRegistry::Enumeration::NoMoreItems)
                break;
            // One failed entry does not end the search; the index still moves on, and
            // MaxInterfaces bounds the loop if every entry fails.
            if (enumeration == platform::DeviceRegistry::Enumeration::Failed)
                continue;
            const auto path = m_registry.devicePath(set, index);
            // A path that does not fit is skipped, not cut: a truncated path could name another device.
            if (!path || path->empty() || path->size() >= sizeof m_szDevicePath)
                continue;
            // The extra byte is the terminating null: the check above lets through at most 255
            // characters for the 256-byte buffer.
            std::memcpy(m_szDevicePath, path->c_str(), path->size() + 1);
            result = 1;
            break;
        }
        m_registry.closeSet(set);
    }
    return result;
}

platform::Handle CUsbIF::OpenPipe(const char* pipeName)
{
    std::string name = m_szDevicePath;
    if (pipeName) {
        name += '/';
        name += pipeName;
    }
    return platform::createFile(name.c_str());
}
