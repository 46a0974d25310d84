// The torrent's extensions and the peer plugins they give its connections.
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

void torrent::add_extension(std::shared_ptr<torrent_plugin> ext)
{
    m_extensions.push_back(ext);
    // A copy: a plugin may close connections while it is being offered them.
    std::vector<peer_connection_interface*> const connections = m_connections;
    for (auto* c : connections)
    {
        std::shared_ptr<peer_connection_interface> const self = c->shared_connection();
        if (!self) continue;
        if (auto pp = ext->new_connection(peer_connection_handle(self))) c->add_extension(std::move(pp));
    }
    if (m_connections_initialized) ext->on_files_checked();
}

void torrent::add_peer_extensions(peer_connection_interface& c)
{
    if (m_extensions.empty()) return;
    std::shared_ptr<peer_connection_interface> const self = c.shared_connection();
    if (!self) return;
    peer_connection_handle const handle(self);
    for (auto const& ext : m_extensions)
        if (auto pp = ext->new_connection(handle)) c.add_extension(std::move(pp));
}

} // namespace quillon::aux
