/*
 * Packs values into the bytes of a report and reads them back, each at a fixed offset. Numbers go
 * through one pair of little-endian helpers, so the layout does not depend on the host's byte
 * order, and single flags go through a bit helper. No state is kept and no length is checked: the
 * caller supplies a buffer that reaches past the highest offset used. Separately, commandWordFor
 * picks the command word from the window's state.
 */
#include "report.h"

namespace report {

namespace {

// Lowest byte first: 0x1234 in 2 bytes becomes 0x34, 0x12. bytes may be at most 4, the width of
// value.
void storeLittleEndian(std::uint8_t* at, std::uint32_t value, std::size_t bytes)
{
    for (std::size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t loadLittleEndian(const std::uint8_t* at, std::size_t bytes)
{
    std::uint32_t value = 0;
    // Widened before the shift, as a plain byte would become a signed int and 0x80 << 24 does not
    // fit one.
    for (std::size_t i = 0; i < bytes; ++i)
        value |= std::uint32_t{at[i]} << (8 * i);
    return value;
}

void storeBit(std::uint8_t& byte, std::size_t bit, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1u << bit);
    // The other seven bits keep their values.
    byte = static_cast<std::uint8_t>(on ? byte | mask : byte & ~mask);
}

} // namespace

void storeCommandWord(std::uint8_t* report, std::uint32_t word)
{
    storeLittleEndian(report + CommandWordOffset, word, 4);
}

void storeTimeout(std::uint8_t* report, std::int32_t timeoutMs)
{
    // Two bytes hold 0 to 65535; higher bits are dropped, so 65537 would be stored as 1.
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
    // One byte holds the outputs, so output must be 0 to 7.
    storeBit(report[OutputsOffset], output, on);
}

void storeByte42(std::uint8_t* report)
{
    report[Byte42Offset] = Byte42Value;
}

void storeInput(std::uint8_t* report, std::size_t input, bool on)
{
    // Input 10 lands in the second byte (10 / 8 = 1), bit 2.
    storeBit(report[InputsOffset + input / 8], input % 8, on);
}

std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked)
{
    if (started)
        return WD_CMD_RUN;
    if (!startOnPowerUpChecked)
        return WD_CMD_STOP;
    // Stopped with the box checked: neither run nor stop applies, and the caller gets no word.
    return std::nullopt;
}

std::uint32_t commandWord(const std::uint8_t* report)
{
    return loadLittleEndian(report + CommandWordOffset, 4);
}

std::uint16_t timeout(const std::uint8_t* report)
{
    return static_cast<std::uint16_t>(loadLittleEndian(report + TimeoutOffset, 2));
}

std::int32_t timeoutPowerUp(const std::uint8_t* report)
{
    return static_cast<std::int32_t>(loadLittleEndian(report + TimeoutPowerUpOffset, 4));
}

bool option(const std::uint8_t* report, std::size_t optionOffset)
{
    // A byte other than OptionSet reads as not set, even if it is not OptionClear.
    return report[optionOffset] == OptionSet;
}

bool input(const std::uint8_t* report, std::size_t input)
{
    return (report[InputsOffset + input / 8] >> (input % 8)) & 1;
}

std::array<std::uint8_t, SerialLength> serial(const std::uint8_t* report)
{
    return {report[SerialOffset], report[SerialOffset + 1], report[SerialOffset + 2],
            report[SerialOffset + 3]};
}

} // namespace report
