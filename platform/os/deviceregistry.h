// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/guid.h"

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The device-interface registry: which devices of an interface class are present, enumerated by
// index. The layout on disk and the rules for "present" are the device ABI (docs/device-abi.md).
// Abstract so that discovery can be tested against a scripted registry.
class DeviceRegistry
{
public:
    // A snapshot of the present interfaces of one class, taken by openSet.
    class InterfaceSet
    {
    public:
        virtual ~InterfaceSet() = default;
    };

    enum class Enumeration
    {
        Found,       // an interface exists at this index
        NoMoreItems, // past the last interface
        Failed,      // this index could not be read; later ones may still be
    };

    virtual ~DeviceRegistry() = default;

    // Null when no set could be made (no registry at all).
    virtual InterfaceSet* openSet(const protocol::Guid& interfaceClass) = 0;
    virtual Enumeration enumerate(InterfaceSet* set, std::uint32_t index) = 0;
    // The device path of the interface at index; empty when it cannot be obtained.
    virtual std::optional<std::string> devicePath(InterfaceSet* set, std::uint32_t index) = 0;
    virtual void closeSet(InterfaceSet* set) = 0;
};

// The registry under the user's runtime directory.
DeviceRegistry& systemDeviceRegistry();

} // namespace platform
