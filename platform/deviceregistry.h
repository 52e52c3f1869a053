#pragma once

#include "guid.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    virtual InterfaceSet* openSet(const Guid& interfaceClass) = 0;
    virtual Enumeration enumerate(InterfaceSet* set, std::uint32_t index) = 0;
    // The device path of the interface at index; empty when it cannot be obtained.
    virtual std::optional<std::string> devicePath(InterfaceSet* set, std::uint32_t index) = 0;
    virtual void closeSet(InterfaceSet* set) = 0;
};

// The registry under the user's runtime directory.
DeviceRegistry& systemDeviceRegistry();

// $RUNTIME/device-interfaces/{CLASS}: where drivers publish interfaces of that class; empty when
// there is no safe runtime directory.
std::string interfaceClassDirectory(const Guid& interfaceClass);

// The driver's side: one published interface instance with its two pipe sockets listening.
// Publishing is atomic (built under a hidden name, then renamed into place); the instance is present
// while this object lives and holds its lock; the destructor removes it.
class PublishedInterface
{
public:
    static constexpr int PipeCount = 2; // PIPE00, PIPE01

    // Null (with a message in error) when the interface cannot be published, for example because an
    // instance of that name is present already.
    static std::unique_ptr<PublishedInterface> publish(const Guid& interfaceClass, const std::string& instance,
                                                       std::string* error);
    ~PublishedInterface();
    PublishedInterface(const PublishedInterface&) = delete;
    PublishedInterface& operator=(const PublishedInterface&) = delete;

    const std::string& devicePath() const { return m_path; }
    // The listening SOCK_SEQPACKET socket of pipe i (0: PIPE00, the read pipe; 1: PIPE01, the write pipe).
    int listener(int pipe) const { return m_listeners[pipe]; }
    static const char* pipeName(int pipe);

private:
    PublishedInterface() = default;

    std::string m_path;
    int m_lockFd = -1;
    int m_listeners[PipeCount] = {-1, -1};
};

} // namespace platform
