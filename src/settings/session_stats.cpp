// The host's view of the metric table: the metric list and lookup by name.
#include "quillon/session_stats.hpp"

#include "quillon/aux/counters.hpp"

#include <array>

namespace quillon {

namespace {

using aux::counters;

// Builds the list of metrics at compile time from a macro and serves it to hosts. Static checks
// tie the rows to the value indices of the counters; session_stats_metrics copies the rows out
// with a type added, and find_metric_idx searches them by name. Both hand out the value index, not
// the row's position.
struct metric_row
{
    char const* name;
    int value_index;
};

constexpr metric_row metric_rows[] = {
#define QUILLON_METRIC_ROW(group, name, value_index) {#group "." #name, value_index},
    QUILLON_FOR_EACH_METRIC(QUILLON_METRIC_ROW)
#undef QUILLON_METRIC_ROW
};

// Every value index 0 to num_metrics - 1 belongs to exactly one row.
constexpr bool indices_dense()
{
    std::array<bool, counters::num_metrics> seen{};
    for (auto const& row : metric_rows)
    {
        if (row.value_index < 0 || row.value_index >= counters::num_metrics || seen[row.value_index]) return false;
        seen[row.value_index] = true;
    }
    return true;
}

// With as many rows as metrics, the no-repeat check in indices_dense also proves that no index is
// missing.
static_assert(std::size(metric_rows) == counters::num_metrics);
static_assert(indices_dense());

} // namespace

std::vector<stats_metric> session_stats_metrics()
{
    std::vector<stats_metric> metrics;
    metrics.reserve(std::size(metric_rows));
    for (auto const& row : metric_rows)
    {
        // Indices below num_counters are counters, the rest gauges.
        auto const type = row.value_index >= counters::num_counters ? metric_type_t::gauge : metric_type_t::counter;
        metrics.push_back({row.name, row.value_index, type});
    }
    return metrics;
}

int find_metric_idx(std::string_view name)
{
    for (auto const& row : metric_rows)
    {
        if (name == row.name) return row.value_index;
    }
    return -1;
}

} // namespace quillon
