// The session's statistics: one lock-free 64-bit slot per metric, updated by index from any thread.
#pragma once

#include "quillon/aux/metric_table.hpp"

#include <array>
#include <atomic>
#include <cstdint>

namespace quillon::aux {

class counters
{
public:
    // Every metric's value index under its name: counters::num_piece_passed, counters::dht_nodes ...
    enum metric_index : int
    {
#define QUILLON_METRIC_INDEX(group, name, value_index) name = value_index,
        QUILLON_FOR_EACH_METRIC(QUILLON_METRIC_INDEX)
#undef QUILLON_METRIC_INDEX
    };

    // Indices below num_counters only accumulate; the gauges above them go up and down.
    static constexpr int num_counters = 235;
    static constexpr int num_gauges = 83;
    static constexpr int num_metrics = num_counters + num_gauges;

    // Every subsystem updates these on its hot paths: a lock would serialise them all.
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);

    // All values start at 0.
    counters() noexcept = default;
    counters(counters const&) = delete;
    counters& operator=(counters const&) = delete;

    // Indices are the engine's own constants and are not checked: pass 0 to num_metrics - 1.

    std::int64_t operator[](int index) const noexcept { return m_values[index].load(); }

    // Adds delta (may be negative) and returns the value after the addition.
    std::int64_t inc_stats_counter(int index, std::int64_t delta) noexcept
    {
        return m_values[index].fetch_add(delta) + delta;
    }

    void set_value(int index, std::int64_t value) noexcept { m_values[index].store(value); }

    // Moving average: the slot becomes (value * ratio + old * (100 - ratio)) / 100, ratio in
    // percent, truncated toward zero. Retries when another thread changed the slot meanwhile.
    void blend_counter(int index, std::int64_t value, int ratio) noexcept;

private:
    std::array<std::atomic<std::int64_t>, num_metrics> m_values{};
};

} // namespace quillon::aux
