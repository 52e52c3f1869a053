// SPDX-License-Identifier: MIT

#include "protocol/report.h"

#include "protocol/littleendian.h"

namespace protocol {

namespace {

// bit must be 0 to 7; the other seven bits of the byte keep their values.
void storeBit(std::uint8_t& byte, std::size_t bit, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    byte = static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask);
}

} // namespace

void storeCommandWord(std::uint8_t* report, std::uint32_t word)
{
    storeLittleEndian(report + CommandWordOffset, word, 4);
}

void storeTimeout(std::uint8_t* report, std::int32_t timeoutMs)
{
    // The mask keeps the low 16 bits, so 70000 is stored as 4464 and -1 as 65535.
    storeLittleEndian(report + TimeoutOffset, static_cast<std::uint32_t>(timeoutMs) & 0xFFFF, 2);
}

void storeTimeoutPowerUp(std::uint8_t* report, std::int32_t timeoutMs)
{
    storeLittleEndian(report + TimeoutPowerUpOffset, static_cast<std::uint32_t>(timeoutMs), 4);
}

void storeOption(std::uint8_t* report, std::size_t optionOffset, bool set)
{
    report[optionOffset] = set ? OptionSet : OptionClear;
}

void storeOutput(std::uint8_t* report, std::size_t output, bool on)
{
    storeBit(report[OutputsOffset], output, on);
}

void storeByte42(std::uint8_t* report)
{
    report[Byte42Offset] = Byte42Value;
}

void storeInput(std::uint8_t* report, std::size_t input, bool on)
{
    // Input 10 goes to bit 2 of byte 30: 10 / 8 is 1 past InputsOffset, and 10 % 8 is 2.
    storeBit(report[InputsOffset + input / 8], input % 8, on);
}

std::uint32_t commandWord(const std::uint8_t* report)
{
    return loadLittleEndian(report + CommandWordOffset, 4);
}

std::uint16_t timeout(const std::uint8_t* report)
{
    // Unsigned, so a value stored as -1 comes back as 65535.
    return static_cast<std::uint16_t>(loadLittleEndian(report + TimeoutOffset, 2));
}

std::int32_t timeoutPowerUp(const std::uint8_t* report)
{
    // The cast from the unsigned word restores the sign: four bytes of 0xFF give -1, as
    // storeTimeoutPowerUp was given it.
    return static_cast<std::int32_t>(loadLittleEndian(report + TimeoutPowerUpOffset, 4));
}

bool option(const std::uint8_t* report, std::size_t optionOffset)
{
    return report[optionOffset] == OptionSet;
}

bool input(const std::uint8_t* report, std::size_t input)
{
    return (report[InputsOffset + input / 8] >> (input % 8)) & 1;
}

std::array<std::uint8_t, SerialLength> serial(const std::uint8_t* report)
{
    // The four bytes keep their order in the report; they are not joined into a number.
    return {report[SerialOffset], report[SerialOffset + 1], report[SerialOffset + 2],
            report[SerialOffset + 3]};
}

} // namespace protocol
