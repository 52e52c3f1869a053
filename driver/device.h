// SPDX-License-Identifier: MIT

#pragma once

#include "protocol/pipes.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace driver {

// Names one transfer a client asked for, unique for the life of its server.
using TransferId = std::uint64_t;
// Names one client's connection to one pipe, unique for the life of its server.
using ClientId = std::uint64_t;

// A transfer as it came: its name, when its datagram reached the socket (the kernel's stamp, on the
// steady clock), however late the server got to it, and the connection it came on.
struct Request
{
    TransferId id;
    std::chrono::steady_clock::time_point arrival;
    ClientId client;
};

// One packet on a pipe.
struct Packet
{
    std::array<std::uint8_t, protocol::MaxPacketSize> bytes{};
    std::size_t size = 0;

    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// What a driver serves behind the two pipes. The server calls it on its own thread, one call at a time.
class Device
{
public:
    virtual ~Device() = default;

    // A client asks for a status packet on the read pipe: the answer now, or nothing to hold it back
    // (answered later through PipeServer::completeRead, or never).
    virtual std::optional<Packet> read(const Request& request) = 0;
    // A client writes one packet on the write pipe: the count taken now, or nothing to hold the answer
    // back (PipeServer::completeWrite).
    virtual std::optional<std::uint32_t> write(const Request& request, const Packet& packet) = 0;
    // The client of a held transfer has gone: whatever the device still does for it is of no use, and
    // an answer given for it later is dropped.
    virtual void cancel(TransferId id) = 0;
};

} // namespace driver
