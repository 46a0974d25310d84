// How long a piece with a deadline takes from its first request to passing: a running average and
// its deviation, in milliseconds, and the times the requests of such pieces are planned by.
#pragma once

#include <cstdint>

namespace quillon::aux {

struct piece_time_average
{
    // Folds in one piece's time; each weighs a tenth once the first has set the average.
    void add(std::int64_t milliseconds) noexcept;

    // How far ahead of now pieces are requested: the average, four deviations and a second.
    std::int64_t horizon_ms() const noexcept;
    // How long requested blocks may take before they are asked of another peer (at least 1).
    std::int64_t timeout_ms() const noexcept;

    int average = 0;
    int deviation = 0;
};

} // namespace quillon::aux
