// The torrent's connected peers as the host sees them, asked for directly or through an alert.
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

void torrent::get_peer_info(std::vector<peer_info>& out) const
{
    out.clear();
    out.reserve(m_connections.size());
    for (peer_connection_interface const* c : m_connections)
    {
        // A connection on its way out may already have let go of the torrent.
        if (c->associated_torrent().expired()) continue;
        c->get_peer_info(out.emplace_back());
    }
}

void torrent::post_peer_info()
{
    std::vector<peer_info> peers;
    get_peer_info(peers);
    alerts().emplace_alert<peer_info_alert>(alert_origin(), std::move(peers));
}

} // namespace quillon::aux
