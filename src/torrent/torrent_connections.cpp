// The torrent's connections: attaching incoming ones, detaching closed ones, the order in which
// connections are given up, and the bookkeeping connections ask of their torrent.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <cinttypes>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"

namespace quillon::aux {

namespace {

// Payload bytes per second over the connection's life.
std::int64_t download_rate(peer_connection_interface const& c, time_point now)
{
    // A negative duration is clamped to zero and one second is added, so the divisor is at least
    // 1. 10,000 bytes give a rate of 10,000 right after connecting and 1,000 after nine seconds.
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(now - c.connected_time()).count();
    return c.downloaded_payload() / (std::max<std::int64_t>(seconds, 0) + 1);
}

bool is_ssl_socket(peer_class_type_filter::socket_type_t kind)
{
    return kind == peer_class_type_filter::ssl_tcp_socket || kind == peer_class_type_filter::ssl_utp_socket;
}

} // namespace

// Orders connections by how readily they are given up; true means a goes before b. Each test
// decides only when the two differ and otherwise passes to the next, which keeps this a strict
// ordering fit for sorting. The caller supplies now so that rates do not shift between comparisons
// of one sort.
bool prefer_to_disconnect(peer_connection_interface const& a, peer_connection_interface const& b, time_point now)
{
    // Connections already closing come first, so they fill places among the victims before a
    // working one is taken.
    if (a.is_disconnecting() != b.is_disconnecting()) return a.is_disconnecting();
    if (a.is_interesting() != b.is_interesting()) return !a.is_interesting();
    if (a.is_seed() != b.is_seed()) return !a.is_seed();
    if (a.on_parole() != b.on_parole()) return a.on_parole();
    std::int64_t const rate_a = download_rate(a, now);
    std::int64_t const rate_b = download_rate(b, now);
    // Among equals so far, the slower one goes first, then one that is choked, then the one silent
    // for longest.
    if (rate_a != rate_b) return rate_a < rate_b;
    if (a.is_choked() != b.is_choked()) return a.is_choked();
    return a.last_received() < b.last_received();
}

// A closed connection that waits for its deferred removal is still in m_connections and is
// subtracted here: 50 connections with 3 queued count as 47.
int torrent::num_peers() const { return int(m_connections.size()) - int(m_peers_to_disconnect.size()); }

int torrent::num_connect_candidates() const { return m_peer_list ? m_peer_list->num_connect_candidates() : 0; }

int torrent::disconnect_peers(int n, error_code const& ec)
{
    if (n <= 0) return 0;
    time_point const now = clock_type::now();
    // Asking for 10 with 4 connections yields 4 victims, and that is the number returned.
    std::vector<peer_connection_interface*> victims(std::min(std::size_t(n), m_connections.size()));
    // Picks the first n in giving-up order into a separate vector. m_connections keeps its pointer
    // order, and the loop below does not walk a container that disconnecting may change.
    std::partial_sort_copy(m_connections.begin(), m_connections.end(), victims.begin(), victims.end(),
                           [now](auto const* a, auto const* b) { return prefer_to_disconnect(*a, *b, now); });
    for (auto* c : victims) c->disconnect(ec, operation_t::bittorrent, disconnect_severity::normal);
    return int(victims.size());
}

// Returns null when there are no connections or all of them are closing. On equal rank the first
// one met is kept.
peer_connection_interface* torrent::find_lowest_ranking_peer() const
{
    peer_connection_interface* lowest = nullptr;
    for (auto* c : m_connections)
    {
        if (c->is_disconnecting()) continue;
        if (lowest == nullptr || c->peer_rank() < lowest->peer_rank()) lowest = c;
    }
    return lowest;
}

// Decides whether an incoming connection may join. Every false return has disconnected p first.
// The checks run before the peer list learns of p, so refusals up to there need no cleanup there,
// while later failures go through remove_peer.
bool torrent::attach_peer(std::shared_ptr<peer_connection_interface> const& p)
{
    auto const refuse = [&](errors::error_code_enum e, operation_t op = operation_t::bittorrent) {
        p->disconnect(errors::make_error_code(e), op, disconnect_severity::normal);
        return false;
    };
    try
    {
        if (m_ssl_torrent)
        {
            if (!is_ssl_socket(p->socket_kind())) return refuse(errors::requires_ssl_connection);
            // Has to come before the next check, which dereferences m_ssl_ctx.
            if (!m_ssl_ctx) return refuse(errors::invalid_ssl_cert, operation_t::ssl_handshake);
            // A peer that shook hands on another torrent's context (or the session's) proved nothing here.
            if (!p->uses_ssl_context(m_ssl_ctx->native_handle())) return refuse(errors::invalid_ssl_cert);
        }
        m_has_incoming = true;
        if (m_apply_ip_filter && m_ip_filter && (m_ip_filter->access(p->remote().address()) & ip_filter::blocked))
        {
            if (alerts().should_post<peer_blocked_alert>())
                alerts().emplace_alert<peer_blocked_alert>(alert_origin(), p->remote(), peer_blocked_alert::ip_filter);
            return refuse(errors::banned_by_ip_filter);
        }
        // Once the metadata is valid, peers are let in only in a downloading state; without
        // metadata the state does not matter.
        if (!is_downloading_state(m_state) && m_torrent_file->is_valid()) return refuse(errors::torrent_not_ready);
        if (!m_ses.has_connection(p.get())) return refuse(errors::peer_not_constructed);
        if (m_ses.is_aborted()) return refuse(errors::session_is_closing);

        bool maybe_replace_peer = false;
        int factor = 0;
        peer_class_set const& classes = p->peer_classes();
        // The largest factor among the peer's classes wins, and class ids that resolve to null are
        // skipped. A result of zero becomes 100, which leaves the limit unchanged and avoids
        // dividing by zero.
        for (int i = 0; i < classes.num_classes(); ++i)
            if (auto const* pc = m_ses.peer_classes().at(classes.class_at(i)))
                factor = std::max(factor, pc->connection_limit_factor);
        if (factor == 0) factor = 100;
        // A larger factor makes the limit stricter for this peer: with 200 connections allowed,
        // factor 200 gives 100 and factor 50 gives 400. The product is taken in 64 bits so a large
        // maximum cannot overflow.
        std::int64_t const limit = std::int64_t(m_max_connections) * 100 / factor;
        if (std::int32_t(m_connections.size()) >= limit)
        {
            // At the limit, the number of pending attempts decides who makes room. With a maximum
            // of 200, up to 20 attempts lead to a contest by rank further down; from 21 on, the
            // oldest attempt is dropped instead.
            if (m_num_connecting <= m_max_connections / 10)
                maybe_replace_peer = true;
            else
            {
                // The connection attempt that has waited longest goes.
                peer_connection_interface* oldest = nullptr;
                for (auto* c : m_connections)
                {
                    if (!c->is_connecting() || c->is_disconnecting()) continue;
                    if (oldest == nullptr || c->connected_time() < oldest->connected_time()) oldest = c;
                }
                // Happens when the pending attempts are all closing already, so none can be given
                // up for the newcomer.
                if (oldest == nullptr) return refuse(errors::too_many_connections);
                oldest->disconnect(errors::make_error_code(errors::too_many_connections), operation_t::bittorrent,
                                   disconnect_severity::normal);
                p->clear_exceeded_limit();
            }
        }

        add_peer_extensions(*p);
        need_peer_list();
        peer_list_state st = get_peer_list_state();
        bool const accepted = m_peer_list->new_connection(*p, m_ses.session_time(), &st);
        forget_erased_peers(st.erased);
        if (!accepted)
        {
            debug_log("CLOSING CONNECTION \"%s\" peer list full connections: %d limit: %d",
                      print_endpoint(p->remote()).c_str(), num_peers(), m_max_connections);
            return refuse(errors::too_many_connections);
        }

        // Storage grows before another peer is dropped, so that the insertion further down does
        // not fail for lack of memory after a peer has already been sacrificed.
        m_peers_to_disconnect.reserve(m_peers_to_disconnect.size() + 1);
        m_connections.reserve(m_connections.size() + 1);
        if (maybe_replace_peer)
        {
            peer_connection_interface* const lowest = find_lowest_ranking_peer();
            // The newcomer must rank strictly higher; on a tie, or when no live connection is left
            // to replace, it is the one turned away.
            if (lowest != nullptr && lowest->peer_rank() < p->peer_rank())
            {
                debug_log("CLOSING CONNECTION \"%s\" peer list full (low peer rank) connections: %d limit: %d",
                          print_endpoint(lowest->remote()).c_str(), num_peers(), m_max_connections);
                lowest->disconnect(errors::make_error_code(errors::too_many_connections), operation_t::bittorrent,
                                   disconnect_severity::normal);
                p->clear_exceeded_limit();
            }
            else
            {
                debug_log("CLOSING CONNECTION \"%s\" peer list full (low peer rank) connections: %d limit: %d",
                          print_endpoint(p->remote()).c_str(), num_peers(), m_max_connections);
                p->disconnect(errors::make_error_code(errors::too_many_connections), operation_t::bittorrent,
                              disconnect_severity::normal);
                // The peer list has accepted p by now, so disconnecting alone is not enough:
                // remove_peer also clears its entry.
                remove_peer(p);
                return false;
            }
        }

        if (m_share_mode) rebalance_share_mode();
        // Looked up this late because the disconnect and the rebalancing above may have changed
        // m_connections.
        auto const pos = std::lower_bound(m_connections.begin(), m_connections.end(), p.get());
        m_connections.insert(pos, p.get());
        update_want_peers();
        update_want_tick();
        if (auto const* entry = p->peer_info_struct(); entry != nullptr && entry->seed) ++m_num_seeds;
        debug_log("ATTACHED CONNECTION \"%s\" connections: %d limit: %d num-peers: %d",
                  print_endpoint(p->remote()).c_str(), num_peers(), m_max_connections, num_peers());
        return true;
    }
    catch (...)
    {
        // An exception from any step above ends in the same cleanup as a lost rank contest,
        // whether or not p had reached the peer list.
        p->disconnect(errors::make_error_code(errors::torrent_not_ready), operation_t::bittorrent,
                      disconnect_severity::normal);
        remove_peer(p);
        return false;
    }
}

// Undoes what a connection added to the torrent's counts and peer list. For a connection of this
// torrent, taking it out of m_connections is put off to a posted handler, so code that is looping
// over the list while it disconnects peers keeps valid iterators. Other connections are erased at
// once, if present.
void torrent::remove_peer(std::shared_ptr<peer_connection_interface> const& p)
{
    m_our_peer_ids.erase(p->our_pid());
    auto const owner = p->associated_torrent().lock();
    if (owner.get() == this)
    {
        // The queue holds a shared_ptr, which keeps the connection alive until the deferred pass.
        m_peers_to_disconnect.push_back(p);
        // One posted handler serves all removals queued before it runs: five peers closed in a row
        // cause one post.
        if (!m_deferred_removal_pending)
        {
            m_deferred_removal_pending = true;
            boost::asio::post(m_ses.get_context(), [self = shared_from_this()] {
                // Cleared before the pass, so a removal queued from within it posts a new handler.
                // The captured self keeps the torrent alive until then.
                self->m_deferred_removal_pending = false;
                try
                {
                    self->remove_queued_peers();
                }
                catch (system_error const& e)
                {
                    self->set_error(e.code(), error_file_none);
                }
                catch (std::exception const& e)
                {
                    self->set_error_from_exception(e);
                }
            });
        }
    }
    else
        remove_connection(p.get());

    // The picker forgets what the peer brought (a seed leaves the seed count); a connection of
    // another torrent brought nothing here.
    if (owner.get() == this && m_connections_initialized && m_picker) m_picker->remove_availability(p->have_pieces());
    // An unchoked peer held one of the slots counted by unchoke_peer. It is given back, and the
    // session is prompted to hand it to someone else. Peers that ignore the slots are left out of
    // this.
    if (!p->is_choked() && !p->ignore_unchoke_slots())
    {
        --m_num_uploads;
        m_ses.trigger_unchoke();
    }
    if (auto* entry = p->peer_info_struct())
    {
        if (entry->optimistic_unchoke)
        {
            entry->optimistic_unchoke = false;
            m_ses.stats_counters().inc_stats_counter(counters::num_peers_up_unchoked_optimistic, -1);
            m_ses.trigger_optimistic_unchoke();
        }
        // Totals are kept in whole KiB and rounded down, so 2,047 bytes add 1. They are added to
        // what the entry holds, and attach_connection passes them on to the next outgoing
        // connection.
        entry->prev_download_kib += std::uint32_t(p->downloaded_payload() / 1024);
        entry->prev_upload_kib += std::uint32_t(p->uploaded_payload() / 1024);
        // Balances the increment made on attaching, and set_seed keeps the count in step in
        // between. The owner test keeps a connection that was not counted here from lowering it.
        if (owner.get() == this && entry->seed) --m_num_seeds;
        if (entry->connection != nullptr && m_peer_list)
        {
            peer_list_state st = get_peer_list_state();
            m_peer_list->connection_closed(*p, m_ses.session_time(), &st);
            forget_erased_peers(st.erased);
        }
    }
    // Comes after the last use of the entry. The connection may outlive this call in the queue and
    // must not keep pointing at an entry the peer list could have erased.
    p->set_peer_info(nullptr);
    update_want_peers();
    update_want_tick();
}

void torrent::remove_connection(peer_connection_interface const* p)
{
    auto const it = std::lower_bound(m_connections.begin(), m_connections.end(), p);
    // The binary search yields the first pointer not less than p, which may be another connection,
    // so equality is checked before erasing.
    if (it != m_connections.end() && *it == p) m_connections.erase(it);
}

} // namespace quillon::aux

namespace quillon::aux {

bool torrent::choke_peer(peer_connection_interface& c)
{
    // If no choke was sent, the slot count stays as it was; the same holds for a failed
    // send_unchoke below.
    if (!c.send_choke()) return false;
    --m_num_uploads;
    state_updated();
    return true;
}

bool torrent::unchoke_peer(peer_connection_interface& c, bool optimistic)
{
    // An optimistic unchoke may exceed the limit: with 4 of 4 slots taken, an ordinary request is
    // refused while an optimistic one makes it 5.
    if (m_num_uploads >= m_max_uploads && !optimistic) return false;
    if (!c.send_unchoke()) return false;
    ++m_num_uploads;
    state_updated();
    return true;
}

void torrent::set_seed(torrent_peer* entry, bool seed)
{
    // Returning when nothing changes keeps a repeated report from counting the same seed twice.
    if (entry == nullptr || bool(entry->seed) == seed) return;
    m_num_seeds += seed ? 1 : -1;
    if (m_peer_list) m_peer_list->set_seed(entry, seed);
    update_auto_sequential();
    update_want_peers();
}

void torrent::set_peer_listen_port(int port, torrent_peer* entry, peer_source_flags_t source)
{
    need_peer_list();
    peer_list_state st = get_peer_list_state();
    m_peer_list->update_peer_port(port, entry, source, &st);
    // Changing a port can make the list give up entries; they are handed back in st.erased and
    // forgotten here.
    forget_erased_peers(st.erased);
    update_want_peers();
}

void torrent::step_session_time(int seconds)
{
    if (m_peer_list) m_peer_list->step_session_time(seconds);
}

void torrent::inc_num_connecting(torrent_peer const* entry)
{
    ++m_num_connecting;
    // A null entry counts as a plain attempt, not as a seed. dec_num_connecting applies the same
    // test so that the two stay paired.
    if (entry != nullptr && entry->seed) ++m_num_connecting_seeds;
}

void torrent::dec_num_connecting(torrent_peer const* entry)
{
    --m_num_connecting;
    if (entry != nullptr && entry->seed) --m_num_connecting_seeds;
}

void torrent::clear_failcount(torrent_peer* entry)
{
    need_peer_list();
    m_peer_list->set_failcount(entry, 0);
    update_want_peers();
}

void torrent::set_last_seen_complete(std::int64_t posix_time) noexcept { m_last_seen_complete = posix_time; }

void torrent::add_redundant_bytes(int bytes, waste_reason reason)
{
    // The total stops at INT64_MAX. The room left is tested before adding because signed overflow
    // is undefined: with 10 left, adding 100 gives INT64_MAX.
    m_total_redundant_bytes =
        bytes > 0 && m_total_redundant_bytes > INT64_MAX - bytes ? INT64_MAX : m_total_redundant_bytes + bytes;
    counters& stats = m_ses.stats_counters();
    stats.inc_stats_counter(counters::recv_redundant_bytes, bytes);
    // The reason is used as an offset from the first waste counter, so the counters must stay
    // contiguous and in the order of waste_reason.
    stats.inc_stats_counter(counters::waste_piece_timed_out + int(reason), bytes);
}

} // namespace quillon::aux
