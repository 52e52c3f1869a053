// SPDX-License-Identifier: MIT

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The rules every feeder of the board keeps, the window's worker and tolvane-feed alike. No Qt.

// One cycle: write the command, read the status, each wait a minimum counted from the end of the transfer
// before it, as the board may rely on the time it is given after a command.
inline constexpr std::chrono::milliseconds AfterWrite{100};
inline constexpr std::chrono::milliseconds AfterRead{50};

// What the two timeout settings take: their sliders' range and step, and the Setup buttons' rule.
struct TimeoutRange
{
    std::int32_t step;
    std::int32_t min;
    std::int32_t max;
};

inline constexpr TimeoutRange WatchdogTimeoutRange = {100, 1000, 60000};
inline constexpr TimeoutRange PowerUpTimeoutRange = {10000, 60000, 600000};

// The Setup rule: down to the step, then the limits compared unsigned, so a negative value is too large.
std::int32_t applySetupRule(std::int32_t value, const TimeoutRange& range);

// What a slider set to a board's stored value holds once painted: in its range, down to the step. The
// board gets this, never the stored value itself (a stored 0 would reset the computer at once).
std::int32_t sliderValue(std::int32_t stored, const TimeoutRange& range);

// Marks a text for lupdate, which gathers the window's translations; without Qt it is the text itself.
// Spelled as Qt spells it, so that Qt's own definition may follow.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(scope, x) x
#endif

// The texts of a board that cannot be reached, shared by both feeders: %1, %2 are filled in by fillIn.
// tolvane-feed logs them as they are; the window shows them translated (context "FeedingRules").
inline constexpr const char* NoBoardText =
    QT_TRANSLATE_NOOP("FeedingRules", "Error establishing USB connection.");
inline constexpr const char* OpenReadErrorText =
    QT_TRANSLATE_NOOP("FeedingRules", "Error opening Read device: %1");
inline constexpr const char* OpenWriteErrorText =
    QT_TRANSLATE_NOOP("FeedingRules", "Error opening Write device: %1");
// A transfer cut short: %1 the bytes moved, %2 the report's size.
inline constexpr const char* ReadErrorText =
    QT_TRANSLATE_NOOP("FeedingRules", "Error reading from USB.\nRead %1 of %2 bytes.");
inline constexpr const char* WriteErrorText =
    QT_TRANSLATE_NOOP("FeedingRules", "Error writing to USB.\nWrote %1 of %2 bytes.");

// One of those texts with %1, %2... taken by the values in order.
std::string fillIn(const char* text, std::initializer_list<std::string_view> values);

// The per-cycle choice of command word: RUN while started, STOP while stopped, and nothing (the word
// keeps what it held) while stopped with start-on-power-up checked.
std::optional<std::uint32_t> commandWordFor(bool started, bool startOnPowerUpChecked);

// The word each cycle sends. While the machine is awake, commandWordFor's word, or the word it last chose
// when it chooses none (0 at first, as the report starts zeroed). While the machine prepares to sleep,
// STOP whatever the window says, as a board left armed would reset the sleeping machine; after the
// wake-up the rule goes on from the word it had kept. One per feeding thread.
class CommandWordRule
{
public:
    std::uint32_t next(bool started, bool startOnPowerUpChecked, bool sleeping);

private:
    std::uint32_t m_kept = 0;
};

// The machine's sleep as a feeder follows it, from logind's announcement to the wake-up. Meanwhile every
// cycle sends STOP; the machine may sleep once the first of them has gone out, so exactly one party
// lets it: the feeding thread after that write, or the owner when no feeding thread will write one.
// Thread-safe: the owner announces and wakes, the feeding thread reads and reports its writes.
class SleepLatch
{
public:
    // A sleep is announced: from the next cycle on, STOP.
    void announce();
    // The machine is awake (announced, found by reading logind, or the user acted). False when no sleep
    // was latched.
    bool wake();
    bool asleep() const { return m_asleep; }
    // After a cycle's write, with asleep() as read for its word: true once per sleep, for the first STOP.
    bool stopWritten(bool writtenAsleep);
    // No feeding thread will write (none runs, or it ended): true when a sleep still waits for its STOP,
    // which the caller then sends itself; once per sleep, like stopWritten.
    bool takeStop();

private:
    std::atomic<bool> m_asleep{false};
    std::atomic<bool> m_stopAwaited{false};
};
