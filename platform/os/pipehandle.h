// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// A handle on one pipe of a device: null before it is opened, InvalidHandle when opening failed,
// otherwise open. Transfers are synchronous whole packets (the device ABI); every blocking wait also
// watches the calling worker's cancel signal, so a worker ended by force never stays blocked.
struct PipeObject;
using Handle = PipeObject*;

// The value createFile returns on failure; never a valid object.
extern const Handle InvalidHandle;

// Counts as open: neither null nor InvalidHandle.
bool isOpen(Handle handle);

// Opens the pipe named "<device path>/<pipe name>" of a present device, with read and write access.
// Only our own pipe sockets served by a process of ours are opened; InvalidHandle otherwise.
Handle createFile(const char* name);

// Reads one packet of at most size bytes: *transferred is its length, or 0 when the device has gone,
// the packet was longer than size, or the handle is not open. True when the device answered (an empty
// packet, or the end of the stream, reads 0). A packet already waiting before the request (a device that
// answered twice) is a protocol error: it is dropped, nothing is asked, and the read moves 0 (false).
bool readFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* transferred);

// The same with a time limit: a device that has not answered within limit reads 0 (false), and the pipe
// is shut down as after a cancelled transfer, so that a late answer is not taken for the next one.
bool readFile(Handle handle, void* buffer, std::uint32_t size, std::uint32_t* transferred,
              std::chrono::milliseconds limit);

// Writes one packet of size bytes: *transferred is the count the device reports it took (never more
// than size), or 0 when the device has gone or the handle is not open. True when the device answered.
// A packet already waiting before the write is dropped as for a read, and nothing is written (0, false).
bool writeFile(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred);

// The same with a time limit, as for a read: a device that has not answered within limit wrote 0 (false).
bool writeFile(Handle handle, const void* buffer, std::uint32_t size, std::uint32_t* transferred,
               std::chrono::milliseconds limit);

// Closes an open handle; false (nothing done) for null or InvalidHandle.
bool closeHandle(Handle handle);

} // namespace platform
