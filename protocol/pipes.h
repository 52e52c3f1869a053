// SPDX-License-Identifier: MIT

#pragma once

// The board's device interface: its class, its two pipes and what each pipe carries (docs/device-abi.md).

#include "protocol/guid.h"
#include "protocol/littleendian.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr Guid BoardInterfaceClass = {
    0x46EA9966, 0x50CE, 0x422C, {0x86, 0xC8, 0xEC, 0xEB, 0x04, 0xCE, 0xD8, 0x75}};

inline constexpr int ReadPipe = 0;  // status reports, board to program
inline constexpr int WritePipe = 1; // command reports, program to board
inline constexpr int PipeCount = 2;
inline constexpr const char* ReadPipeName = "PIPE00";
inline constexpr const char* WritePipeName = "PIPE01";
inline constexpr const char* PipeNames[PipeCount] = {ReadPipeName, WritePipeName};

// The largest packet either pipe carries.
inline constexpr std::size_t MaxPacketSize = 64;

// A write is answered with the count the device took: 4 bytes, little-endian.
inline constexpr std::size_t WriteAnswerSize = 4;
using WriteAnswer = std::array<std::uint8_t, WriteAnswerSize>;

inline WriteAnswer encodeWriteAnswer(std::uint32_t taken)
{
    WriteAnswer answer;
    storeLittleEndian(answer.data(), taken, WriteAnswerSize);
    return answer;
}

inline std::uint32_t decodeWriteAnswer(const WriteAnswer& answer)
{
    return loadLittleEndian(answer.data(), WriteAnswerSize);
}

} // namespace protocol
