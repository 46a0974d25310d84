// A running mean and mean deviation of whole numbers, stored times 64 for precision.
#pragma once

#include <cstdint>

namespace quillon::aux {

// How a sample is scaled before it is averaged.
enum class sample_range
{
    // Samples beyond 23 bits saturate, so that the scaled value keeps to 30 bits (round-trip times).
    saturating,
    // Every sample is taken as it is (buffer sizes, which may run to many megabytes).
    whole,
};

// A sliding average of whole numbers, kept times 64; the sample count stops at `max_samples`.
template <int max_samples, sample_range range = sample_range::saturating>
class sliding_average
{
public:
    void add_sample(std::int64_t v)
    {
        std::int64_t const s = scaled(v);
        std::int64_t const deviation = m_samples > 0 ? (m_mean > s ? m_mean - s : s - m_mean) : 0;
        if (m_samples < max_samples) ++m_samples;
        m_mean += (s - m_mean) / m_samples;
        if (m_samples > 1) m_average_deviation += (deviation - m_average_deviation) / (m_samples - 1);
    }
    std::int64_t mean() const noexcept { return m_samples > 0 ? (m_mean + 32) / 64 : 0; }
    std::int64_t avg_deviation() const noexcept { return m_samples > 1 ? (m_average_deviation + 32) / 64 : 0; }
    int num_samples() const noexcept { return m_samples; }
    void reset() noexcept { *this = {}; }

private:
    static std::int64_t scaled(std::int64_t v) noexcept
    {
        if constexpr (range == sample_range::saturating)
            return v >= 0x7fffff ? 0x1fffffff : v < -0x7fffff ? -0x20000000 : v * 64;
        else
            return v * 64;
    }

    std::int64_t m_mean = 0;
    std::int64_t m_average_deviation = 0;
    int m_samples = 0;
};

} // namespace quillon::aux
