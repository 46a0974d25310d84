// The torrents and peer connections the session holds: finding, adding, removing and queueing them.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <memory>
#include <tuple>

#include "quillon/aux/download_queue.hpp"
#include "quillon/aux/own_torrent.hpp"
#include "quillon/aux/reserve_room.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

using namespace std::chrono_literals;

// Keeps the session's collections in step: the torrents by info-hash, the open connections, the
// lingering ones and the download queue. A connection enters through insert_peer, which reserves
// the room close_connection later relies on. A torrent is entered by insert_torrent, and
// remove_torrent unlists it before aborting it. Removing a torrent or moving it in the queue ends
// in trigger_auto_manage, which keeps at most one recalculation posted at a time.
bool session_impl::has_connection(peer_connection_interface* p) const { return m_connections.contains(p); }

// The room covers every connection lingering at once: with 10 open and 2 lingering, 13 places are
// reserved. Reserving comes first, so a failure leaves the connection set as it was.
void session_impl::insert_peer(std::shared_ptr<peer_connection_interface> const& c)
{
    // Moving a connection to the lingering list later must not fail for memory.
    reserve_room(m_undead_peers, m_connections.size() + m_undead_peers.size() + 1);
    m_connections.insert(c);
}

void session_impl::remove_torrent(torrent_handle const& h, remove_flags_t options)
{
    // This reference keeps the torrent alive for the abort after the list has dropped its own.
    std::shared_ptr<torrent> t = own_torrent(*this, h);
    // A second removal of the same torrent ends here, since the first one cleared the added state.
    if (!t || !t->is_added()) return;
    remove_torrent_impl(t, options);
    t->abort();
}

void session_impl::remove_torrent_impl(std::shared_ptr<torrent> t, remove_flags_t options)
{
    // Erased first, so that the sizes handed on below no longer count this torrent.
    m_torrents.erase(t->info_hashes());
    // The round-robin cursors must not point past the array.
    m_session_lsd.torrent_removed(m_torrents.size());
    m_session_dht.torrent_removed(m_torrents.size());
    // Without storage no deletion starts, so nothing else would tell the host.
    if (options && !t->delete_files(options) && m_alerts.should_post<torrent_delete_failed_alert>())
        m_alerts.emplace_alert<torrent_delete_failed_alert>(t->alert_origin(), error_code(),
                                                            t->torrent_file().info_hashes());
    t->update_gauge();
    t->set_added(false);
    t->set_queue_position(queue_position_t(-1));
    t->update_gauge();
    trigger_auto_manage();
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

std::weak_ptr<torrent> session_impl::find_disconnect_candidate_torrent() const
{
    // Peers first, then finished, then more peers; the first of equals wins.
    auto const rank = [](torrent const& t) {
        // Tuples compare from left to right: a finished torrent with 3 peers beats an unfinished
        // one with 50, and one without peers ranks below both.
        int const peers = t.num_peers();
        return std::tuple(peers > 0, t.is_finished(), peers);
    };
    std::shared_ptr<torrent> const* best = nullptr;
    for (auto const& t : m_torrents)
        if (best == nullptr || rank(**best) < rank(*t)) best = &t;
    return best == nullptr ? std::weak_ptr<torrent>() : *best;
}

std::weak_ptr<torrent> session_impl::delay_load_torrent(sha1_hash const& info_hash, peer_connection_interface* pc)
{
    std::shared_ptr<peer_connection_interface> const self = pc->shared_connection();
    if (!self) throw std::bad_weak_ptr();
    peer_connection_handle const handle(self);
    info_hash_t const ih(info_hash);
    for (auto const& ext : m_ses_extensions)
    {
        // Each plugin gets fresh parameters, so nothing written by one that declined reaches the
        // next.
        add_torrent_params p;
        if (!ext->on_unknown_torrent(ih, handle, p)) continue;
        error_code ec;
        torrent_handle const h = add_torrent(std::move(p), ec);
        // The first plugin to accept decides: if adding its torrent fails, no other is asked. The
        // lookup goes by the added torrent's own hashes.
        return h.is_valid() ? find_torrent(h.info_hashes()) : std::weak_ptr<torrent>();
    }
    return {};
}

void session_impl::insert_torrent(info_hash_t const& ih, std::shared_ptr<torrent> const& t)
{
    if (m_torrents.insert(ih, t)) t->set_added(true);
}

bool session_impl::update_torrent_info_hash(std::shared_ptr<torrent> const& t, info_hash_t const& old_ih)
{
    // The old key goes first, so after a false result the torrent is no longer listed under it
    // either.
    m_torrents.erase(old_ih);
    return m_torrents.insert(t->info_hashes(), t);
}

void session_impl::set_queue_position(torrent* t, queue_position_t p)
{
    if (move_in_queue(m_download_queue, *t, p)) trigger_auto_manage();
}

void session_impl::empty_download_queue() noexcept
{
    // The positions are stored directly, as the session's set_queue_position would reorder the
    // queue being walked.
    for (torrent* t : m_download_queue) t->set_queue_position_stored(queue_position_t(-1));
    m_download_queue.clear();
}

void session_impl::close_connection(peer_connection_interface* p) noexcept
{
    // Closed twice (by its torrent and itself): extracting the end iterator would corrupt the set.
    auto const it = m_connections.find(p);
    if (it == m_connections.end()) return;
    // The node takes over the set's reference without adding one, which the count below depends
    // on. At 3 someone else still holds the connection and it lingers; at 2 the session's
    // reference ends with the node.
    auto node = m_connections.extract(it);
    // Besides this reference, the closer holds one of its own (a connection closing itself holds
    // itself); any other keeps it lingering. The capacity was reserved by insert_peer.
    if (node.value().use_count() > 2) m_undead_peers.push_back(std::move(node.value()));
}

std::vector<std::weak_ptr<torrent>> session_impl::find_collection(std::string const& collection) const
{
    std::vector<std::weak_ptr<torrent>> found;
    for (auto const& t : m_torrents)
    {
        auto const names = t->torrent_file().collections();
        if (std::find(names.begin(), names.end(), collection) != names.end()) found.push_back(t);
    }
    return found;
}

void session_impl::trigger_auto_manage()
{
    if (m_auto_manage_pending || m_abort) return;
    if (clock_type::now() - m_last_auto_manage < 1s)
    {
        // Within a second of the last run the work is left to the tick: from 0 the next countdown
        // gives -1, which is below zero and starts it, unless the session is paused.
        m_auto_manage_time_scaler = 0;
        return;
    }
    // Two flags, because a recalculation by the tick may come before the posted handler: it clears
    // the request, and the handler then has nothing to do but end the pending state.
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
        // Cleared last, so triggers raised during the recalculation post no second handler, and
        // cleared after an exception too, or no later trigger could post.
        self->m_auto_manage_pending = false;
    });
}

torrent* session_impl::find_encrypted_torrent(sha1_hash const& info_hash, sha1_hash const& xor_mask)
{
    return m_torrents.find_obfuscated(info_hash, xor_mask);
}

} // namespace quillon::aux
