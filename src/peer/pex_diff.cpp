// Which connections a peer exchange message lists.
#include "quillon/aux/pex_diff.hpp"

#include "quillon/aux/bt_peer_connection.hpp"

namespace quillon::aux {

bt_peer_connection const* pex_listable(peer_connection_interface const* c)
{
    auto const* bt = dynamic_cast<bt_peer_connection const*>(c);
    // A web seed's connection shares the BitTorrent connection's class, but its remote end is an
    // HTTP server that no peer can talk to.
    if (bt == nullptr || bt->type() != peer_connection::connection_type::bittorrent) return nullptr;
    if (bt->is_disconnecting() || bt->is_connecting() || bt->in_handshake()) return nullptr;
    if (!bt->is_outgoing() && !bt->received_listen_port()) return nullptr;
    return bt;
}

} // namespace quillon::aux
