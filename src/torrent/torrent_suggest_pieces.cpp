// The pieces a torrent suggests to its peers: pieces it read or completed whose availability is at
// most the running average.
#include <algorithm>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

void torrent::add_suggest_piece(piece_index_t piece)
{
    need_picker();
    int const weight = m_picker->piece_peer_count(piece) * 100 / std::max(1, num_peers());
    m_suggest_pieces.add_piece(piece, weight, settings().get_int(settings_pack::max_suggest_pieces));
}

} // namespace quillon::aux
