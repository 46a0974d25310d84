// The statistics metrics as the host sees them: names, value indices and kinds, and lookup by name.
#pragma once

#include <string_view>
#include <vector>

namespace quillon {

enum class metric_type_t
{
    counter = 0,
    gauge = 1
};

struct stats_metric
{
    char const* name; // "group.name", static
    int value_index;  // where the value sits in the session's counters
    metric_type_t type;
};

// All 318 metrics in the engine's listing order (not value-index order).
std::vector<stats_metric> session_stats_metrics();

// The value index of the metric with exactly this name (case-sensitive, no prefix match), or -1.
int find_metric_idx(std::string_view name);

} // namespace quillon
