// A torrent's suggested pieces: pieces recently read from disk whose availability is at or
// below the running average, newest last.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

class suggested_pieces
{
public:
    // Samples of the running average of offered weights.
    static constexpr int max_samples = 30;

    // Offers a piece with its availability weight; keeps at most max(1, bound) pieces.
    void add_piece(piece_index_t piece, int weight, int bound);

    // Oldest first.
    std::span<piece_index_t const> pieces() const noexcept { return m_pieces; }
    // The mean offered weight, rounded; 0 before any sample.
    int mean() const noexcept;

private:
    std::vector<piece_index_t> m_pieces;
    // Fixed point with 6 fractional bits.
    std::int64_t m_mean = 0;
    std::int64_t m_deviation = 0;
    int m_num_samples = 0;
};

} // namespace quillon::aux
