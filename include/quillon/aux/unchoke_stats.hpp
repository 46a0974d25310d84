// What the choker reads of one candidate connection: a type of its own, so that the connection
// interface the torrent drives can name it without the choker.
#pragma once

#include <cstdint>

#include "quillon/time.hpp"

namespace quillon::aux {

// What the ordering reads of one candidate connection, taken once per pass.
struct unchoke_stats
{
    // The upload channel's priority: the highest of the connection's and its torrent's peer
    // classes, at least 1.
    int priority = 1;
    // Payload totals, and their values at the start of the round and at the last unchoke.
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    std::int64_t uploaded_at_last_round = 0;
    std::int64_t downloaded_at_last_round = 0;
    std::int64_t uploaded_at_last_unchoke = 0;
    time_point last_unchoke{};
    // We choke the peer.
    bool choked = true;
    int num_pieces = 0;
    // Of the candidate's torrent.
    std::int64_t piece_length = 0;
    std::int64_t torrent_size = 0;
};

} // namespace quillon::aux
