// An end mark for scripts that look at everything a connection sent up to a point: the test writes
// a SUGGEST_PIECE, which the connection sends of its own only in suggest mode, and reads up to it.
#pragma once

#include <string>
#include <vector>

#include "quillon/aux/bt_peer_connection.hpp"
#include "support/raw_peer.hpp"

namespace quillon::test {

inline constexpr char id_suggest_piece = 13;

// On the network thread, behind whatever the connection queued before.
inline void write_end_mark(aux::bt_peer_connection& c) { c.write_suggest(piece_index_t(0)); }

// The messages before the end mark (id and body); stops early when a read comes back empty.
inline std::vector<std::string> messages_until_end_mark(raw_peer& peer)
{
    std::vector<std::string> out;
    for (int i = 0; i < 40; ++i)
    {
        std::string m = peer.read_message();
        if (m.empty() || m[0] == id_suggest_piece) break;
        out.push_back(std::move(m));
    }
    return out;
}

} // namespace quillon::test
