// The gate every peer address passes before it enters the torrent's peer list, I2P peers found by
// name, the list's state record, bans, the privileged-port filter, and info-hash conflicts with other torrents.
#include "quillon/aux/torrent.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/peer_entry_holder.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent_peer_allocator.hpp"
#include "quillon/address.hpp"
#include "quillon/base32.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

// Filters and stores the peers a torrent learns about, and keeps other holders of peer entries in
// step with the list. add_peer() checks an endpoint against the filters, while I2P names go
// through a lookup that ends in on_i2p_resolve(). Both build a fresh peer_list_state, pass it to
// the list, then give the entries it reports as erased to forget_erased_peers(). Other methods ban
// peers, apply limits and filters to the existing list, or stop two torrents whose info-hashes
// meet.
peer_list_state torrent::get_peer_list_state() const
{
    peer_list_state st;
    st.is_finished = is_finished();
    st.allow_multiple_connections_per_ip = settings().get_bool(settings_pack::allow_multiple_connections_per_ip);
    // The limit depends on whether the torrent is paused now, so callers build the state anew
    // instead of keeping one.
    st.max_peerlist_size = is_paused() ? settings().get_int(settings_pack::max_paused_peerlist_size)
                                       : settings().get_int(settings_pack::max_peerlist_size);
    st.min_reconnect_time = settings().get_int(settings_pack::min_reconnect_time);
    st.ip = m_ses.external_address();
    st.port = m_ses.listen_port();
    st.max_failcount = settings().get_int(settings_pack::max_failcount);
    return st;
}

// Made on first use; methods that only act on existing peers return early when there is no list.
void torrent::need_peer_list()
{
    if (!m_peer_list) m_peer_list = std::make_unique<peer_list>(m_ses.get_peer_allocator());
}

// Extensions and the picker refer to peers by entry pointer, so they have to drop those pointers
// once the list has erased the entries.
void torrent::forget_erased_peers(std::span<torrent_peer* const> erased)
{
    if (erased.empty()) return;
    for (auto const& ext : m_extensions)
        if (auto* holder = dynamic_cast<peer_entry_holder*>(ext.get())) holder->erase_peer_entries(erased);
    if (!m_picker) return;
    for (auto* entry : erased) m_picker->clear_peer(entry);
}

void torrent::notify_add_peer(tcp_endpoint const& ep, peer_source_flags_t source, add_peer_flags_t flags)
{
    for (auto const& ext : m_extensions) ext->on_add_peer(ep, source, flags);
}

// Returns the list's entry, or null when a filter or the list itself refuses. Only filter refusals
// post peer_blocked_alert here.
torrent_peer* torrent::add_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints, bool make_room)
{
    auto const refuse = [&](peer_blocked_alert::reason_t why, bool notify) -> torrent_peer* {
        if (alerts().should_post<peer_blocked_alert>())
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), ep, why);
        if (notify) notify_add_peer(ep, source, add_peer_refused);
        return nullptr;
    };
    if (m_apply_ip_filter && m_ip_filter && (m_ip_filter->access(ep.address()) & ip_filter::blocked))
        return refuse(peer_blocked_alert::ip_filter, true);
    if (m_ses.get_port_filter().access(ep.port()) & port_filter::blocked)
        return refuse(peer_blocked_alert::port_filter, true);
    // An i2p torrent stays within i2p; its extensions hear nothing of the refusal.
    if (!settings().get_bool(settings_pack::allow_i2p_mixed) && m_i2p)
        return refuse(peer_blocked_alert::i2p_mixed, false);
    // Port 1023 is refused and 1024 passes, the same range port_filter_updated() blocks.
    if (settings().get_bool(settings_pack::no_connect_privileged_ports) && ep.port() < 1024)
        return refuse(peer_blocked_alert::privileged_ports, true);

    // Reached only by endpoints that passed the filters. Peers from resume data are not offered to
    // the DHT as nodes.
    if (!(source & peer_info::resume_data)) m_ses.add_dht_node(boost::asio::ip::udp::endpoint(ep.address(), ep.port()));
    // With no v1 hash a peer of this torrent must speak v2, whatever hints the caller gave.
    if (!info_hashes().has_v1()) hints |= peer_hints::v2;

    need_peer_list();
    peer_list_state st = get_peer_list_state();
    st.make_room = make_room;
    torrent_peer* const entry = m_peer_list->add_peer(ep, source, hints, &st);
    // Runs before the result is looked at, so entries erased during the call are forgotten even
    // when the new peer was refused.
    forget_erased_peers(st.erased);
    if (entry != nullptr)
    {
        state_updated();
        notify_add_peer(ep, source, st.added_new_entry ? add_peer_new : add_peer_flags_t{});
    }
    else
        notify_add_peer(ep, source, add_peer_refused);
    update_want_peers();
    state_updated();
    return entry;
}

// The returned text is for logging: it stays empty when logging is off, and otherwise lists
// refused peers too.
std::string torrent::add_resume_peers(std::vector<tcp_endpoint> const& peers)
{
    std::string added;
    for (auto const& ep : peers)
    {
        add_peer(ep, peer_info::resume_data, {});
        if (should_log()) added += print_address(ep.address()) + ' ';
    }
    return added;
}

void torrent::add_i2p_peer(sha256_hash const& digest, peer_source_flags_t source)
{
    // Without an open SAM session nothing could answer the lookup.
    i2p_connection const* const sam = m_ses.i2p_conn();
    if (sam == nullptr || !sam->is_open()) return;
    std::string const name = base32encode_i2p({digest.data(), digest.size()}) + ".b32.i2p";
    // The captured shared pointer keeps the torrent alive through the lookup, so on_i2p_resolve()
    // has to check m_abort itself.
    m_ses.async_i2p_name_lookup(
        name, [self = shared_from_this(), source](error_code const& ec, std::string_view destination) {
            self->on_i2p_resolve(ec, destination, source);
        });
}

void torrent::on_i2p_resolve(error_code const& ec, std::string_view destination, peer_source_flags_t source)
try
{
    if (ec)
    {
        if (should_log()) debug_log("i2p_resolve error: %s", ec.message().c_str());
        return;
    }
    if (m_abort || m_ses.is_aborted()) return;
    need_peer_list();
    peer_list_state st = get_peer_list_state();
    if (m_peer_list->add_i2p_peer(destination, source, {}, &st) != nullptr) state_updated();
    forget_erased_peers(st.erased);
    update_want_peers();
}
catch (...)
{
    handle_exception();
}

bool torrent::ban_peer(torrent_peer* entry)
{
    // Web seeds are exempt unless ban_web_seeds is on; a false return means nothing was banned or
    // counted.
    if (!settings().get_bool(settings_pack::ban_web_seeds) && entry->web_seed) return false;
    need_peer_list();
    if (!m_peer_list->ban_peer(entry)) return false;
    update_want_peers();
    m_ses.stats_counters().inc_stats_counter(counters::num_banned_peers, 1);
    return true;
}

void torrent::port_filter_updated()
{
    if (!m_peer_list) return;
    port_filter privileged;
    privileged.add_rule(0, 1023, port_filter::blocked);
    peer_list_state st = get_peer_list_state();
    std::vector<address> blocked;
    // blocked receives addresses only, which is why the alerts carry port 0.
    m_peer_list->apply_port_filter(privileged, &st, blocked);
    if (alerts().should_post<peer_blocked_alert>())
        for (auto const& addr : blocked)
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), tcp_endpoint(addr, 0),
                                                       peer_blocked_alert::privileged_ports);
    forget_erased_peers(st.erased);
    update_want_peers();
}

void torrent::update_max_failcount()
{
    if (!m_peer_list) return;
    peer_list_state st = get_peer_list_state();
    m_peer_list->set_max_failcount(&st);
}

void torrent::clear_peer_ranks()
{
    if (!m_peer_list) return;
    // Zero makes torrent_peer::rank() calculate again on its next call; a cached rank depends on
    // our own address and port.
    for (auto* entry : *m_peer_list) entry->peer_rank = 0;
}

void torrent::enable_tracker_endpoints() { m_announcer.trackers().enable_all_endpoints(); }

bool torrent::check_info_hash_conflict(info_hash_t const& ih, std::shared_ptr<torrent_info> const& metadata,
                                       bool& conflict_found)
{
    // conflict_found carries over between calls: once it is set, a further call does nothing and
    // returns false. A false result alone therefore does not mean there is no conflict.
    if (conflict_found) return false;
    auto other = m_ses.find_torrent(ih).lock();
    if (!other || other.get() == this) return false;
    error_code const duplicate = errors::make_error_code(errors::duplicate_torrent);
    // Both torrents get the error and are paused, not just the one that found the conflict.
    other->set_error(duplicate, error_file_metadata);
    other->pause();
    set_error(duplicate, error_file_metadata);
    pause();
    conflict_found = true;
    if (alerts().should_post<torrent_conflict_alert>())
        alerts().emplace_alert<torrent_conflict_alert>(alert_origin(), other->get_handle(), metadata);
    return true;
}

} // namespace quillon::aux
