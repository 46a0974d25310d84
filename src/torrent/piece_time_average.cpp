// The running average of the time pieces with a deadline take. Worked out in 64 bits: a piece may
// take weeks, and nine times a large average, or the horizon's four deviations, pass the int range;
// each result is at most its largest term, so it fits again.
#include "quillon/aux/piece_time_average.hpp"

#include <algorithm>
#include <cstdlib>

#include "quillon/aux/saturating.hpp"

namespace quillon::aux {

void piece_time_average::add(std::int64_t const milliseconds) noexcept
{
    int const t = saturate_cast<int>(milliseconds);
    if (average == 0)
    {
        average = t;
        return;
    }
    // Both are times taken, 0 or more: their distance fits an int.
    int const diff = std::abs(average - t);
    deviation = deviation == 0 ? diff : int((std::int64_t{deviation} * 9 + diff) / 10);
    average = int((std::int64_t{average} * 9 + t) / 10);
}

std::int64_t piece_time_average::horizon_ms() const noexcept
{
    return std::int64_t{average} + 4 * std::int64_t{deviation} + 1000;
}

std::int64_t piece_time_average::timeout_ms() const noexcept
{
    return std::max<std::int64_t>(std::int64_t{average} + deviation / 2, 1);
}

} // namespace quillon::aux
