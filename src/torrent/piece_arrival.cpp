// The expected arrival of a piece's outstanding blocks, from the queues of the peers they are asked of.
#include "quillon/aux/piece_arrival.hpp"

#include <algorithm>

#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

std::optional<time_duration> time_until_piece_arrives(piece_picker const& picker, piece_index_t piece)
{
    piece_picker::download_entry entry;
    picker.piece_info(piece, entry);
    if (entry.requested == 0 || entry.finished + entry.writing + entry.requested < picker.blocks_in_piece(piece))
        return std::nullopt;
    time_duration longest{};
    for (piece_picker::block_entry const& b : picker.blocks_of(entry))
    {
        if (b.state != piece_picker::block_requested) continue;
        if (b.peer == nullptr || b.peer->connection == nullptr) return std::nullopt;
        longest = std::max(longest, b.peer->connection->download_queue_time(0));
    }
    return longest;
}

} // namespace quillon::aux
