// Super seeding: the piece to offer a peer next, the rarest it lacks among our connections.
#pragma once

#include <vector>

#include "quillon/aux/random.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

// A piece another connection super-seeds counts as this available.
inline constexpr int super_seeded_availability = 999;

// `connections` is a range of the torrent's connections, each answering `has_piece(piece)` (its
// peer has the piece) and `super_seeding(piece)` (we super-seed that piece to its peer). -1 when
// the peer has every piece.
template <typename Connections>
piece_index_t super_seeding_piece(typed_bitfield<piece_index_t> const& peer_has, int num_pieces,
                                  Connections const& connections)
{
    std::vector<piece_index_t> rarest;
    int min_availability = 9999;
    for (piece_index_t piece(0); piece < piece_index_t(num_pieces); ++piece)
    {
        if (piece < peer_has.end_index() && peer_has[piece]) continue;
        int availability = 0;
        for (auto const& c : connections)
        {
            if (c.super_seeding(piece))
            {
                availability = super_seeded_availability;
                break;
            }
            if (c.has_piece(piece)) ++availability;
        }
        if (availability > min_availability) continue;
        if (availability < min_availability)
        {
            min_availability = availability;
            rarest.clear();
        }
        rarest.push_back(piece);
    }
    if (rarest.empty()) return piece_index_t(-1);
    return rarest[random(static_cast<std::uint32_t>(rarest.size() - 1))];
}

} // namespace quillon::aux
