// SPDX-License-Identifier: MIT

#pragma once

#include "platform/os/uniquefd.h"
#include "protocol/guid.h"
#include "protocol/pipes.h"

#include <memory>
#include <string>
#include <sys/types.h>

namespace driver {

// One interface instance published in the device-interface registry, with its two pipe sockets
// listening. Publishing is atomic (built under a hidden name, then renamed into place); the instance is
// present while this object lives and holds its lock; the destructor removes it, and only it.
class PublishedInterface
{
public:
    // Null (with a message in error) when the interface cannot be published, for example because an
    // instance of that name is present already.
    static std::unique_ptr<PublishedInterface> publish(const protocol::Guid& interfaceClass,
                                                       const std::string& instance, std::string* error);
    ~PublishedInterface();
    PublishedInterface(const PublishedInterface&) = delete;
    PublishedInterface& operator=(const PublishedInterface&) = delete;

    const std::string& devicePath() const { return m_path; }
    // The listening SOCK_SEQPACKET socket of a pipe (protocol::ReadPipe or protocol::WritePipe).
    int listener(int pipe) const { return m_listeners[pipe].get(); }

private:
    PublishedInterface() = default;

    std::string m_path;
    dev_t m_device = 0; // the entry's directory
    ino_t m_inode = 0;
    platform::UniqueFd m_lock;
    platform::UniqueFd m_listeners[protocol::PipeCount];
};

} // namespace driver
