#pragma once
// The system clock at its full precision (Windows: the precise system time).
//
// Thread: any.

#include <cstdint>

namespace kivo::os {

__extension__ typedef unsigned __int128 UInt128;

// A point in time as Unix time: whole seconds since 1970-01-01 00:00:00 UTC (negative before
// then) and the nanoseconds past that second, always in [0, 999999999].
struct SystemTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    // Whole seconds since 1970, the fraction truncated; 0 for a time before 1970.
    [[nodiscard]] constexpr std::uint64_t unix_seconds() const {
        return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
    }
    // Milliseconds since 1970, the fraction truncated; 0 for a time before 1970.
    [[nodiscard]] constexpr std::uint64_t unix_milliseconds() const {
        return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1000u + nanoseconds / 1'000'000u;
    }
    // Nanoseconds since 1970 as an unsigned 128-bit count; 0 for a time before 1970.
    [[nodiscard]] constexpr UInt128 unix_nanoseconds() const {
        return seconds < 0 ? 0 : static_cast<UInt128>(seconds) * 1'000'000'000u + nanoseconds;
    }
};

// Reads the system clock.
[[nodiscard]] SystemTime now();

} // namespace kivo::os
