// The suggested-pieces list and the running average it compares availability with.
#include "quillon/aux/suggested_pieces.hpp"

#include <algorithm>
#include <cstdlib>

namespace quillon::aux {

int suggested_pieces::mean() const noexcept { return m_num_samples == 0 ? 0 : static_cast<int>((m_mean + 32) / 64); }

void suggested_pieces::add_piece(piece_index_t piece, int weight, int bound)
{
    int const current = mean();

    // Fixed point: keep the sample within 30 bits.
    std::int64_t sample;
    if (weight >= 8388607)
        sample = 536870911;
    else if (weight < -8388607)
        sample = -536870912;
    else
        sample = std::int64_t{weight} * 64;
    std::int64_t const deviation = m_num_samples == 0 ? 0 : std::llabs(m_mean - sample);
    if (m_num_samples < max_samples) ++m_num_samples;
    m_mean += (sample - m_mean) / m_num_samples;
    if (m_num_samples > 1) m_deviation += (deviation - m_deviation) / (m_num_samples - 1);

    // Only pieces at most as available as the average are worth suggesting.
    if (weight > current) return;

    std::erase(m_pieces, piece);
    // A bound of 0 or below would trim nothing away and grow forever: keep at least one.
    auto const limit = static_cast<std::size_t>(std::max(1, bound));
    if (m_pieces.size() >= limit)
        m_pieces.erase(m_pieces.begin(), m_pieces.begin() + static_cast<std::ptrdiff_t>(m_pieces.size() - limit + 1));
    m_pieces.push_back(piece);
}

} // namespace quillon::aux
