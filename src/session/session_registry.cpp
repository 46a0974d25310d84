// The torrents and peer connections the session holds: finding, adding, removing and queueing them.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include "quillon/aux/torrent.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

using namespace std::chrono_literals;

bool session_impl::has_connection(peer_connection_interface* p) const { return m_connections.contains(p); }

void session_impl::insert_peer(std::shared_ptr<peer_connection_interface> const& c)
{
    // Moving a connection to the lingering list later must not fail for memory.
    m_undead_peers.reserve(m_connections.size() + m_undead_peers.size() + 1);
    m_connections.insert(c);
}

void session_impl::remove_torrent(torrent_handle const&, remove_flags_t) {}

void session_impl::remove_torrent_impl(std::shared_ptr<torrent> tptr, remove_flags_t)
{
    m_torrents.erase(tptr->info_hashes());
}

std::weak_ptr<torrent> session_impl::find_torrent(info_hash_t const& info_hash) const
{
    torrent* t = m_torrents.find(info_hash);
    return t == nullptr ? std::weak_ptr<torrent>() : t->weak_from_this();
}

torrent_handle session_impl::find_torrent_handle(info_hash_t const& info_hash) const
{
    return torrent_handle(find_torrent(info_hash));
}

std::weak_ptr<torrent> session_impl::find_disconnect_candidate_torrent() const { return {}; }

std::weak_ptr<torrent> session_impl::delay_load_torrent(sha1_hash const&, peer_connection_interface*) { return {}; }

void session_impl::insert_torrent(info_hash_t const& ih, std::shared_ptr<torrent> const& t)
{
    m_torrents.insert(ih, t);
}

bool session_impl::update_torrent_info_hash(std::shared_ptr<torrent> const& t, info_hash_t const& old_ih)
{
    m_torrents.erase(old_ih);
    return m_torrents.insert(t->info_hashes(), t);
}

void session_impl::set_queue_position(torrent*, queue_position_t) {}

void session_impl::close_connection(peer_connection_interface* p) noexcept
{
    // Closed twice (by its torrent and itself): extracting the end iterator would corrupt the set.
    auto const it = m_connections.find(p);
    if (it == m_connections.end()) return;
    auto node = m_connections.extract(it);
    // The capacity was reserved by insert_peer.
    if (node.value().use_count() > 1) m_undead_peers.push_back(std::move(node.value()));
}

std::vector<std::weak_ptr<torrent>> session_impl::find_collection(std::string const&) const { return {}; }

void session_impl::prioritize_connections(std::weak_ptr<torrent>) {}

void session_impl::trigger_auto_manage()
{
    if (m_auto_manage_pending || m_abort) return;
    if (clock_type::now() - m_last_auto_manage < 1s)
    {
        m_auto_manage_time_scaler = 0;
        return;
    }
    m_auto_manage_requested = true;
    m_auto_manage_pending = true;
    boost::asio::post(m_io_context, [self = shared_from_this()] {
        try
        {
            if (self->m_auto_manage_requested && !self->m_abort) self->recalculate_auto_managed_torrents();
        }
        catch (std::exception const& e)
        {
            self->on_exception(e);
        }
        catch (...)
        {
            self->on_exception(std::runtime_error("unknown exception"));
        }
        self->m_auto_manage_pending = false;
    });
}

torrent* session_impl::find_encrypted_torrent(sha1_hash const& info_hash, sha1_hash const& xor_mask)
{
    return m_torrents.find_obfuscated(info_hash, xor_mask);
}

} // namespace quillon::aux
