// Super seeding: which piece a torrent offers a peer next.
#include <vector>

#include "quillon/aux/super_seeding.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

namespace {

// A connection as the choice reads it.
struct offering_connection
{
    peer_connection_interface const* c;
    bool has_piece(piece_index_t p) const { return c->has_piece(p); }
    bool super_seeding(piece_index_t p) const { return c->superseeds_piece(p); }
};

} // namespace

piece_index_t torrent::super_seeding_piece(typed_bitfield<piece_index_t> const& peer_has) const
{
    if (!valid_metadata()) return piece_index_t(-1);
    std::vector<offering_connection> connections;
    connections.reserve(m_connections.size());
    for (peer_connection_interface const* c : m_connections) connections.push_back({c});
    return aux::super_seeding_piece(peer_has, m_torrent_file->num_pieces(), connections);
}

} // namespace quillon::aux
