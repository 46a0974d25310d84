// The current time, and conversions between the steady clock and POSIX time.
#pragma once

#include <cstdint>

#include "quillon/time.hpp"

namespace quillon::aux {

// Now, in whole seconds of the steady clock (truncated).
time_point32 steady_clock_now() noexcept;

// Now, in POSIX seconds.
std::int64_t posix_time_now() noexcept;

// The moment of a POSIX time on the steady clock, to the nearest second; 0 stays 0.
time_point32 posix_to_steady_seconds(std::int64_t posix) noexcept;

// The POSIX time of a steady-clock moment, to the nearest second; 0 stays 0.
std::int64_t steady_to_posix_seconds(time_point32 steady) noexcept;

} // namespace quillon::aux
