// SPDX-License-Identifier: MIT

#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// The time left until deadline as ppoll takes it; zero once the deadline has passed.
inline timespec timeLeftUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    const auto nanoseconds = left.count() > 0 ? left.count() : 0;
    return {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
}

} // namespace platform
