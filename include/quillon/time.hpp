// The engine's clock: steady-clock points in nanoseconds, and 32-bit seconds for stored times.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillon {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;
using time_duration = clock_type::duration;

// Times stored per torrent or per peer; the point 0 means "not set".
using seconds32 = std::chrono::duration<std::int32_t>;
using time_point32 = std::chrono::time_point<clock_type, seconds32>;

} // namespace quillon
