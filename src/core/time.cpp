// The current time and the conversions between steady seconds and POSIX seconds.
#include "quillon/aux/time.hpp"

#include <algorithm>
#include <limits>

namespace quillon::aux {
namespace {

using ticks100ns = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Division rounding toward minus infinity, so that adding half a unit first
// rounds to the nearest unit for times before the clock's epoch as well.
template <typename Int>
Int floor_div(Int a, Int b) noexcept
{
    Int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct clock_pair
{
    std::int64_t system_100ns; // S: the system clock in 100 ns units since 1970
    std::int64_t steady_ns;    // N: the steady clock in nanoseconds
};

clock_pair read_clocks() noexcept
{
    return {std::chrono::duration_cast<ticks100ns>(std::chrono::system_clock::now().time_since_epoch()).count(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count()};
}

} // namespace

time_point32 steady_clock_now() noexcept { return std::chrono::time_point_cast<seconds32>(clock_type::now()); }

time_point32 saturating_add(time_point32 t, std::int64_t delay_seconds) noexcept
{
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    // Clamped first: the sum of two 64-bit values could itself wrap.
    std::int64_t const at =
        std::int64_t{t.time_since_epoch().count()} + std::clamp(delay_seconds, 2 * lowest, 2 * highest);
    return time_point32{seconds32{static_cast<std::int32_t>(std::clamp(at, lowest, highest))}};
}

std::int64_t posix_time_now() noexcept
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

time_point32 posix_to_steady_seconds(std::int64_t posix) noexcept
{
    if (posix == 0) return time_point32{};
    clock_pair const now = read_clocks();
    // 128 bits: a POSIX time from resume data may be any 64-bit value.
    __int128 const ns =
        (static_cast<__int128>(posix) * 10'000'000 - now.system_100ns + 5'000'000) * 100 + now.steady_ns;
    __int128 const s = floor_div<__int128>(ns, 1'000'000'000);
    constexpr std::int32_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t highest = std::numeric_limits<std::int32_t>::max();
    std::int32_t const clamped = s < lowest ? lowest : s > highest ? highest : static_cast<std::int32_t>(s);
    return time_point32{seconds32{clamped}};
}

std::int64_t steady_to_posix_seconds(time_point32 steady) noexcept
{
    if (steady.time_since_epoch().count() == 0) return 0;
    clock_pair const now = read_clocks();
    std::int64_t const steady_ns = std::int64_t{steady.time_since_epoch().count()} * 1'000'000'000;
    return floor_div<std::int64_t>(
        now.system_100ns + 5'000'000 + floor_div<std::int64_t>(steady_ns - now.steady_ns, 100), 10'000'000);
}

} // namespace quillon::aux
