// The current time, and conversions between the steady clock and POSIX time.
#pragma once

#include <cstdint>

#include "quillon/time.hpp"

namespace quillon::aux {

// Now, in whole seconds of the steady clock (truncated).
time_point32 steady_clock_now() noexcept;

// Now, in POSIX seconds.
std::int64_t posix_time_now() noexcept;

// t + delay_seconds, stopped at the ends of the 32-bit clock instead of wrapping: a far delay from a
// setting or from a peer, tracker or web server stays in the far future (or past).
time_point32 saturating_add(time_point32 t, std::int64_t delay_seconds) noexcept;

// The moment of a POSIX time on the steady clock, to the nearest second; 0 stays 0.
time_point32 posix_to_steady_seconds(std::int64_t posix) noexcept;

// The POSIX time of a steady-clock moment, to the nearest second; 0 stays 0.
std::int64_t steady_to_posix_seconds(time_point32 steady) noexcept;

} // namespace quillon::aux
