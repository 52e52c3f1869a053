// SPDX-License-Identifier: MIT

#pragma once

// The byte layout of the two 64-byte reports. Multi-byte fields are little-endian. Each store touches
// only the bytes of its own field, so a report can be built field by field in place.

#include <array>
#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr std::size_t ReportSize = 64;
using Report = std::array<std::uint8_t, ReportSize>;

inline constexpr std::uint32_t WD_CMD_RUN = 0x8000AACC;
inline constexpr std::uint32_t WD_CMD_STOP = 0x8000BBFF;

// Field offsets. The timeout fields and the option bytes sit at the same place in both reports.
inline constexpr std::size_t CommandWordOffset = 0;       // command: 32 bits
inline constexpr std::size_t TimeoutOffset = 6;           // both: 16 bits, unsigned, ms
inline constexpr std::size_t TimeoutPowerUpOffset = 8;    // both: 32 bits, ms (signed in the status report)
inline constexpr std::size_t StartOnLaunchOffset = 12;    // both: option byte
inline constexpr std::size_t MinimizeOnLaunchOffset = 13; // both: option byte
inline constexpr std::size_t StartOnPowerUpOffset = 14;   // both: option byte
inline constexpr std::size_t SerialOffset = 15;           // status: 4 bytes
inline constexpr std::size_t SerialLength = 4;
inline constexpr std::size_t InputsOffset = 29; // status: IN1..IN8 in byte 29, IN9..IN16 in byte 30
inline constexpr std::size_t InputCount = 16;
inline constexpr std::size_t OutputsOffset = 41; // command: bit n is OUTn+1
inline constexpr std::size_t OutputCount = 8;
inline constexpr std::size_t Byte42Offset = 42; // command: a constant
inline constexpr std::uint8_t Byte42Value = 2;
inline constexpr std::uint8_t OptionSet = 0xFF; // any other value counts as not set
inline constexpr std::uint8_t OptionClear = 0x00;

// The status report and the command report side by side, as the hex view shows them.
inline constexpr std::size_t BlockSize = 2 * ReportSize;

// Stores, each touching only its own field.
void storeCommandWord(std::uint8_t* report, std::uint32_t word);
void storeTimeout(std::uint8_t* report, std::int32_t timeoutMs); // the low 16 bits
void storeTimeoutPowerUp(std::uint8_t* report, std::int32_t timeoutMs);
void storeOption(std::uint8_t* report, std::size_t optionOffset, bool set);
void storeOutput(std::uint8_t* report, std::size_t output, bool on); // output 0..7 is OUT1..OUT8
void storeByte42(std::uint8_t* report);
void storeInput(std::uint8_t* report, std::size_t input, bool on); // the board's side; input 0..15

// Decoding.
std::uint32_t commandWord(const std::uint8_t* report);
std::uint16_t timeout(const std::uint8_t* report);
std::int32_t timeoutPowerUp(const std::uint8_t* report);
bool option(const std::uint8_t* report, std::size_t optionOffset); // exactly 0xFF
bool input(const std::uint8_t* report, std::size_t input);
std::array<std::uint8_t, SerialLength> serial(const std::uint8_t* report);

} // namespace protocol
