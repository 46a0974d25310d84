// A torrent's peer list: sorted entries, connect candidates, duplicate connections and weeding.
#include "quillon/aux/peer_list.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "quillon/aux/random.hpp"
#include "quillon/aux/torrent_peer_allocator.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

namespace {

using peer_log = peer_log_alert;

bool source_is(torrent_peer const& e, peer_source_flags_t source) noexcept
{
    return e.source == static_cast<std::uint8_t>(source);
}

int source_weight(torrent_peer const& e) noexcept
{
    int weight = 0;
    if (e.source & static_cast<std::uint8_t>(peer_info::tracker)) weight += 32;
    if (e.source & static_cast<std::uint8_t>(peer_info::lsd)) weight += 16;
    if (e.source & static_cast<std::uint8_t>(peer_info::dht)) weight += 8;
    if (e.source & static_cast<std::uint8_t>(peer_info::pex)) weight += 4;
    return weight;
}

// True when a should be erased before b.
bool better_erase_candidate(torrent_peer const& a, torrent_peer const& b) noexcept
{
    if (a.failcount != b.failcount) return a.failcount > b.failcount;
    bool const a_resume = source_is(a, peer_info::resume_data);
    bool const b_resume = source_is(b, peer_info::resume_data);
    if (a_resume != b_resume) return a_resume;
    if (a.connectable != b.connectable) return !a.connectable;
    return a.trust_points < b.trust_points;
}

// IP entries by address (IPv4 before IPv6), then i2p entries by destination.
bool entry_before_address(torrent_peer const* e, quillon::address const& addr)
{
    return !e->is_i2p && e->address() < addr;
}

bool entry_before_destination(torrent_peer const* e, std::string_view destination)
{
    return !e->is_i2p || e->dest() < destination;
}

error_code quillon_error(errors::error_code_enum e) { return errors::make_error_code(e); }

} // namespace

peer_list::peer_list(torrent_peer_allocator_interface& allocator)
    : m_allocator(allocator), m_num_seeds(0), m_finished(0)
{}

peer_list::~peer_list()
{
    for (torrent_peer* e : m_peers) free_entry(e);
}

void peer_list::free_entry(torrent_peer* e) { m_allocator.free(e); }

// ---- lookups ----

peer_list::index_t peer_list::lower_bound(quillon::address const& addr) const
{
    return std::lower_bound(m_peers.begin(), m_peers.end(), addr, entry_before_address) - m_peers.begin();
}

peer_list::index_t peer_list::lower_bound(std::string_view destination) const
{
    return std::lower_bound(m_peers.begin(), m_peers.end(), destination, entry_before_destination) - m_peers.begin();
}

peer_list::index_t peer_list::find_ip(tcp_endpoint const& ep, bool match_port) const
{
    auto const addr = ep.address();
    for (auto i = lower_bound(addr); i < num_peers(); ++i)
    {
        torrent_peer const* e = m_peers[static_cast<std::size_t>(i)];
        if (e->is_i2p || e->address() != addr) break;
        if (!match_port || e->port == ep.port()) return i;
    }
    return -1;
}

std::pair<peer_list::const_iterator, peer_list::const_iterator>
peer_list::find_peers(quillon::address const& addr) const
{
    auto const first = m_peers.begin() + lower_bound(addr);
    auto last = first;
    while (last != m_peers.end() && !(*last)->is_i2p && (*last)->address() == addr) ++last;
    return {first, last};
}

peer_list::index_t peer_list::find_entry(torrent_peer const* entry) const
{
    if (entry->is_i2p)
    {
        for (auto i = lower_bound(entry->dest()); i < num_peers(); ++i)
        {
            torrent_peer const* e = m_peers[static_cast<std::size_t>(i)];
            if (e == entry) return i;
            if (e->dest() != entry->dest()) break;
        }
        return -1;
    }
    auto const addr = entry->address();
    for (auto i = lower_bound(addr); i < num_peers(); ++i)
    {
        torrent_peer const* e = m_peers[static_cast<std::size_t>(i)];
        if (e == entry) return i;
        if (e->is_i2p || e->address() != addr) break;
    }
    return -1;
}

// ---- candidacy ----

bool peer_list::is_connect_candidate(torrent_peer const& e) const
{
    return e.connection == nullptr && !e.banned && !e.web_seed && e.connectable
           && !(m_finished && (e.seed || e.upload_only)) && static_cast<int>(e.failcount) < m_max_failcount
           && !e.is_rtc;
}

void peer_list::lower_candidates() noexcept
{
    if (m_num_connect_candidates > 0) --m_num_connect_candidates;
}

void peer_list::candidacy_changed(bool was, torrent_peer const& e)
{
    bool const is = is_connect_candidate(e);
    if (was && !is) lower_candidates();
    if (!was && is) ++m_num_connect_candidates;
}

void peer_list::recalculate_connect_candidates(peer_list_state* state)
{
    m_finished = state->is_finished ? 1 : 0;
    m_max_failcount = state->max_failcount;
    m_num_connect_candidates = static_cast<int>(
        std::count_if(m_peers.begin(), m_peers.end(), [&](torrent_peer const* e) { return is_connect_candidate(*e); }));
}

void peer_list::recount_if_finished_changed(peer_list_state* state)
{
    if (static_cast<bool>(m_finished) != state->is_finished) recalculate_connect_candidates(state);
}

void peer_list::set_max_failcount(peer_list_state* state)
{
    if (state->max_failcount != m_max_failcount) recalculate_connect_candidates(state);
}

bool peer_list::is_erase_candidate(torrent_peer const& e) const
{
    return e.connection == nullptr && !is_connect_candidate(e)
           && (e.failcount > 0 || source_is(e, peer_info::resume_data));
}

bool peer_list::better_connect_candidate(torrent_peer* a, torrent_peer* b, peer_list_state* state) const
{
    if (a->failcount != b->failcount) return a->failcount < b->failcount;
    bool const a_local = is_local(a->address());
    bool const b_local = is_local(b->address());
    if (a_local != b_local) return a_local;
    if (a->last_connected != b->last_connected) return a->last_connected < b->last_connected;
    if (m_finished && a->maybe_upload_only != b->maybe_upload_only) return !a->maybe_upload_only;
    int const wa = source_weight(*a);
    int const wb = source_weight(*b);
    if (wa != wb) return wa > wb;
    return a->rank(state->ip, state->port) > b->rank(state->ip, state->port);
}

// ---- adding ----

void peer_list::update_peer(torrent_peer* e, peer_source_flags_t source, peer_hints_t hints, std::uint16_t port)
{
    if (e->is_rtc) return;
    bool const was = is_connect_candidate(*e);
    e->connectable = 1;
    e->port = port;
    e->source |= static_cast<std::uint8_t>(source) & 0x3fu;
    // A tracker still listing the peer speaks for it.
    if (source == peer_info::tracker && e->failcount > 0) --e->failcount;
    if ((hints & peer_hints::seed) && e->connection == nullptr) e->maybe_upload_only = 1;
    if (hints & peer_hints::utp) e->supports_utp = 1;
    if (hints & peer_hints::holepunch) e->supports_holepunch = 1;
    if (hints & peer_hints::v2) e->pex_flag_0x80 = 1;
    candidacy_changed(was, *e);
}

void peer_list::insert_at(torrent_peer* e, index_t pos)
{
    m_peers.insert(m_peers.begin() + pos, e);
    if (m_search_cursor >= pos) ++m_search_cursor;
}

bool peer_list::insert_peer(torrent_peer* e, index_t pos, peer_hints_t hints, peer_list_state* state)
{
    if (state->max_peerlist_size != 0 && num_peers() >= state->max_peerlist_size)
    {
        // Resume data only repeats what we knew; never weed for it.
        if (source_is(*e, peer_info::resume_data)) return false;
        erase_peers(state, state->make_room);
        if (num_peers() >= state->max_peerlist_size) return false;
        pos = e->is_i2p ? lower_bound(e->dest()) : lower_bound(e->address());
    }
    insert_at(e, pos);
    if (hints & peer_hints::encryption) e->encryption_hint = 1;
    if (hints & peer_hints::seed) e->maybe_upload_only = 1;
    if (hints & peer_hints::utp) e->supports_utp = 1;
    if (hints & peer_hints::holepunch) e->supports_holepunch = 1;
    if (hints & peer_hints::v2) e->pex_flag_0x80 = 1;
    if (is_connect_candidate(*e)) ++m_num_connect_candidates;
    return true;
}

torrent_peer* peer_list::add_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints,
                                  peer_list_state* state)
{
    auto const addr = ep.address();
    if (ep.port() <= 1) return nullptr;
    if (addr.is_v4() && addr.to_v4().is_unspecified()) return nullptr;
    if (addr.is_v6() && addr.to_v6().is_link_local()) return nullptr;

    index_t const found = find_ip(ep, state->allow_multiple_connections_per_ip);
    if (found >= 0)
    {
        torrent_peer* e = m_peers[static_cast<std::size_t>(found)];
        update_peer(e, source, hints, ep.port());
        state->added_new_entry = false;
        return e;
    }

    bool const v6 = addr.is_v6();
    void* storage = m_allocator.allocate(v6 ? torrent_peer_allocator_interface::ipv6_peer_type
                                            : torrent_peer_allocator_interface::ipv4_peer_type);
    if (storage == nullptr) return nullptr;
    torrent_peer* e = v6 ? static_cast<torrent_peer*>(new (storage) ipv6_peer(ep, true, source))
                         : static_cast<torrent_peer*>(new (storage) ipv4_peer(ep, true, source));
    if (!insert_peer(e, lower_bound(addr), hints, state))
    {
        free_entry(e);
        return nullptr;
    }
    state->added_new_entry = true;
    return e;
}

torrent_peer* peer_list::add_i2p_peer(std::string_view destination, peer_source_flags_t source, peer_hints_t hints,
                                      peer_list_state* state)
{
    index_t const pos = lower_bound(destination);
    if (pos < num_peers())
    {
        torrent_peer* e = m_peers[static_cast<std::size_t>(pos)];
        if (e->is_i2p && e->dest() == destination)
        {
            update_peer(e, source, hints, 0);
            return e;
        }
    }
    void* storage = m_allocator.allocate(torrent_peer_allocator_interface::i2p_peer_type);
    if (storage == nullptr) return nullptr;
    torrent_peer* e = new (storage) i2p_peer(destination, true, source);
    if (!insert_peer(e, pos, hints, state))
    {
        free_entry(e);
        return nullptr;
    }
    return e;
}

torrent_peer* peer_list::add_rtc_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints,
                                      peer_list_state* state)
{
    if (!state->allow_multiple_connections_per_ip)
    {
        index_t const found = find_ip(ep, false);
        if (found >= 0)
        {
            torrent_peer* e = m_peers[static_cast<std::size_t>(found)];
            if (!e->is_rtc || e->connection != nullptr) return nullptr;
            static_cast<rtc_peer*>(e)->endpoint.port(ep.port());
            return e;
        }
    }
    void* storage = m_allocator.allocate(torrent_peer_allocator_interface::rtc_peer_type);
    if (storage == nullptr) return nullptr;
    torrent_peer* e = new (storage) rtc_peer(ep, source);
    if (!insert_peer(e, lower_bound(ep.address()), hints, state))
    {
        free_entry(e);
        return nullptr;
    }
    return e;
}

// ---- erasing ----

void peer_list::erase_peer(index_t pos, peer_list_state* state)
{
    torrent_peer* e = m_peers[static_cast<std::size_t>(pos)];
    state->erased.push_back(e);
    if (e->seed && !e->web_seed) --m_num_seeds;
    if (is_connect_candidate(*e)) lower_candidates();
    if (pos < m_search_cursor) --m_search_cursor;
    std::erase(m_candidates, e);
    m_peers.erase(m_peers.begin() + pos);
    if (m_search_cursor >= num_peers()) m_search_cursor = 0;
    free_entry(e);
}

void peer_list::erase_peer(torrent_peer* e, peer_list_state* state)
{
    index_t const pos = find_entry(e);
    if (pos >= 0) erase_peer(pos, state);
}

void peer_list::erase_peers(peer_list_state* state, bool force)
{
    if (state->max_peerlist_size == 0 || m_peers.empty()) return;
    recount_if_finished_changed(state);

    int const max_size = state->max_peerlist_size;
    int low_watermark = int(std::int64_t{max_size} * 95 / 100);
    if (low_watermark == max_size) --low_watermark;

    index_t pos = static_cast<index_t>(random(static_cast<std::uint32_t>(num_peers() - 1)));
    index_t erase_candidate = -1;
    index_t force_candidate = -1;
    int const steps = std::min(num_peers(), max_search_steps);
    for (int iterations = 0; iterations < steps; ++iterations)
    {
        if (num_peers() < low_watermark) break;
        if (pos >= num_peers()) pos = 0;
        torrent_peer* e = m_peers[static_cast<std::size_t>(pos)];
        if (e == m_pinned_peer)
        {
            ++pos;
            continue;
        }
        if (is_erase_candidate(*e)
            && (erase_candidate == -1
                || !better_erase_candidate(*m_peers[static_cast<std::size_t>(erase_candidate)], *e)))
        {
            if (source_is(*e, peer_info::resume_data))
            {
                if (erase_candidate > pos) --erase_candidate;
                if (force_candidate > pos)
                    --force_candidate;
                else if (force_candidate == pos)
                    force_candidate = -1;
                erase_peer(pos, state);
                continue;
            }
            erase_candidate = pos;
        }
        if (e->connection == nullptr
            && (force_candidate == -1
                || !better_erase_candidate(*m_peers[static_cast<std::size_t>(force_candidate)], *e)))
            force_candidate = pos;
        ++pos;
    }
    if (erase_candidate >= 0)
        erase_peer(erase_candidate, state);
    else if (force && force_candidate >= 0)
        erase_peer(force_candidate, state);
}

// ---- connecting ----

void peer_list::refill_candidates(int session_time, peer_list_state* state)
{
    m_candidates.reserve(max_candidates);
    recount_if_finished_changed(state);
    if (m_search_cursor >= num_peers()) m_search_cursor = 0;

    index_t erase_candidate = -1;
    int const steps = std::min(num_peers(), max_search_steps);
    for (int iterations = 0; iterations < steps && !m_peers.empty(); ++iterations)
    {
        ++state->search_steps;
        if (m_search_cursor >= num_peers()) m_search_cursor = 0;
        index_t const pos = m_search_cursor;
        torrent_peer* e = m_peers[static_cast<std::size_t>(pos)];

        bool const weeding =
            state->max_peerlist_size > 0 && num_peers() >= static_cast<double>(state->max_peerlist_size) * 0.95;
        if (weeding && e != m_pinned_peer && is_erase_candidate(*e)
            && (erase_candidate == -1
                || !better_erase_candidate(*m_peers[static_cast<std::size_t>(erase_candidate)], *e)))
        {
            if (source_is(*e, peer_info::resume_data))
            {
                if (erase_candidate > pos) --erase_candidate;
                erase_peer(pos, state);
                continue;
            }
            erase_candidate = pos;
        }

        ++m_search_cursor;
        if (!is_connect_candidate(*e)) continue;
        // Each failure doubles, triples ... the wait before the next attempt.
        if (e->last_connected != 0
            && session_time - e->last_connected < (std::int64_t{e->failcount} + 1) * state->min_reconnect_time)
            continue;
        if (static_cast<int>(m_candidates.size()) == max_candidates
            && better_connect_candidate(m_candidates.back(), e, state))
            continue;
        if (static_cast<int>(m_candidates.size()) == max_candidates) m_candidates.pop_back();
        // After every candidate better than e.
        auto const at =
            std::lower_bound(m_candidates.begin(), m_candidates.end(), e, [&](torrent_peer* x, torrent_peer* entry) {
                return better_connect_candidate(x, entry, state);
            });
        m_candidates.insert(at, e);
    }
    if (erase_candidate >= 0) erase_peer(erase_candidate, state);
}

torrent_peer* peer_list::connect_one_peer(int session_time, peer_list_state* state)
{
    recount_if_finished_changed(state);
    std::erase_if(m_candidates, [&](torrent_peer* e) { return !is_connect_candidate(*e); });
    if (m_candidates.empty()) refill_candidates(session_time, state);
    if (m_candidates.empty()) return nullptr;
    torrent_peer* e = m_candidates.front();
    m_candidates.erase(m_candidates.begin());
    return e;
}

void peer_list::set_connection(torrent_peer* entry, peer_connection_interface* c)
{
    if (!entry->is_rtc && is_connect_candidate(*entry)) lower_candidates();
    entry->maybe_upload_only = 0;
    entry->connection = c;
}

bool peer_list::new_connection(peer_connection_interface& c, int session_time, peer_list_state* state)
{
    auto const& remote = c.remote();
    std::string_view const destination = c.destination();
    bool const i2p = !destination.empty();

    index_t found = -1;
    if (i2p)
    {
        index_t const pos = lower_bound(destination);
        if (pos < num_peers() && m_peers[static_cast<std::size_t>(pos)]->is_i2p
            && m_peers[static_cast<std::size_t>(pos)]->dest() == destination)
            found = pos;
    }
    else
    {
        found = find_ip(remote, state->allow_multiple_connections_per_ip);
    }

    torrent_peer* e = nullptr;
    if (found < 0)
    {
        if (state->max_peerlist_size != 0 && num_peers() >= state->max_peerlist_size)
        {
            erase_peers(state, true);
            if (num_peers() >= state->max_peerlist_size)
            {
                c.disconnect(quillon_error(errors::too_many_connections), operation_t::bittorrent);
                return false;
            }
        }
        if (i2p)
        {
            e = add_i2p_peer(destination, incoming_source, {}, state);
            // About to be connected: no longer a candidate.
            if (e != nullptr && is_connect_candidate(*e)) lower_candidates();
        }
        else
        {
            bool const v6 = remote.address().is_v6();
            void* storage = m_allocator.allocate(v6 ? torrent_peer_allocator_interface::ipv6_peer_type
                                                    : torrent_peer_allocator_interface::ipv4_peer_type);
            if (storage != nullptr)
            {
                e = v6 ? static_cast<torrent_peer*>(new (storage) ipv6_peer(remote, false, incoming_source))
                       : static_cast<torrent_peer*>(new (storage) ipv4_peer(remote, false, incoming_source));
                insert_at(e, lower_bound(remote.address()));
            }
        }
        if (e == nullptr)
        {
            // Without an entry the connection cannot be kept.
            c.disconnect(boost::system::errc::make_error_code(boost::system::errc::not_enough_memory),
                         operation_t::bittorrent);
            return false;
        }
    }
    else
    {
        e = m_peers[static_cast<std::size_t>(found)];
        if (e->connection != nullptr && c.should_log(peer_log::info))
        {
            if (i2p)
                c.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER, "destination: \"%s\"",
                           std::string(destination).c_str());
            else
                c.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER, "this: \"%s\" that: \"%s\"",
                           print_address(remote.address()).c_str(), e->address_text().c_str());
        }
        if (e->banned)
        {
            c.disconnect(quillon_error(errors::peer_banned), operation_t::bittorrent);
            return false;
        }
        if (e->connection != nullptr)
        {
            peer_connection_interface& o = *e->connection;
            bool const self = i2p ? o.local_i2p_endpoint() == destination
                                  : (c.local_endpoint() == o.remote() || c.remote() == o.local_endpoint());
            if (self)
            {
                c.disconnect(quillon_error(errors::self_connection), operation_t::bittorrent,
                             disconnect_severity::failure);
                o.disconnect(quillon_error(errors::self_connection), operation_t::bittorrent,
                             disconnect_severity::failure);
                return false;
            }
            if (c.is_outgoing() == o.is_outgoing())
            {
                c.disconnect(quillon_error(errors::duplicate_peer_id), operation_t::bittorrent);
                return false;
            }
            bool drop_c;
            if (!i2p)
            {
                // Both ends run this rule and agree: the lower listen port keeps its outgoing connection.
                int const our_port = c.is_outgoing() ? o.local_endpoint().port() : c.local_endpoint().port();
                int const other_port = c.is_outgoing() ? c.remote().port() : o.remote().port();
                if (our_port == other_port)
                    drop_c = random(1) == 1;
                else
                    drop_c = (our_port < other_port && !c.is_outgoing()) || (other_port < our_port && c.is_outgoing());
                if (o.failed()) drop_c = false;
                if (c.should_log(peer_log::info))
                {
                    c.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER_RESOLUTION,
                               "our: %d other: %d disconnecting: %s", our_port, other_port, drop_c ? "yes" : "no");
                    o.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER_RESOLUTION,
                               "our: %d other: %d disconnecting: %s", our_port, other_port, drop_c ? "no" : "yes");
                }
            }
            else
            {
                std::string_view const other = o.destination();
                drop_c = c.is_outgoing() && other < destination;
                if (drop_c && c.should_log(peer_log::info))
                {
                    std::string const mine(destination);
                    std::string const theirs(other);
                    c.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER_RESOLUTION,
                               "our: %s other: %s disconnecting: %s", mine.c_str(), theirs.c_str(), "yes");
                    o.peer_log(peer_log::info, peer_log_event::DUPLICATE_PEER_RESOLUTION,
                               "our: %s other: %s disconnecting: %s", theirs.c_str(), mine.c_str(), "no");
                }
            }
            if (drop_c)
            {
                c.disconnect(quillon_error(errors::duplicate_peer_id), operation_t::bittorrent);
                return false;
            }
            m_pinned_peer = e;
            o.disconnect(quillon_error(errors::duplicate_peer_id), operation_t::bittorrent);
            m_pinned_peer = nullptr;
            if (is_connect_candidate(*e)) lower_candidates();
        }
        else if (is_connect_candidate(*e))
        {
            lower_candidates();
        }
    }

    c.set_peer_info(e);
    c.add_stat(std::int64_t{e->prev_download_kib} * 1024, std::int64_t{e->prev_upload_kib} * 1024);
    e->prev_download_kib = 0;
    e->prev_upload_kib = 0;
    e->connection = &c;
    if (!c.fast_reconnect()) e->last_connected = static_cast<std::uint16_t>(session_time);
    return true;
}

void peer_list::connection_closed(peer_connection_interface const& c, int session_time, peer_list_state* state)
{
    torrent_peer* e = c.peer_info_struct();
    if (e == nullptr) return;
    e->connection = nullptr;
    e->optimistic_unchoke = 0;
    if (!c.fast_reconnect()) e->last_connected = static_cast<std::uint16_t>(session_time);
    if (c.failed()) e->add_failcount();
    if (is_connect_candidate(*e)) ++m_num_connect_candidates;
    // With several connections per address, an entry nobody can connect to is useless once closed.
    if (state->allow_multiple_connections_per_ip && !e->connectable && e != m_pinned_peer) erase_peer(e, state);
}

bool peer_list::update_peer_port(int port, torrent_peer* entry, peer_source_flags_t source, peer_list_state* state)
{
    if (entry->is_i2p || entry->port == port) return true;
    if (state->allow_multiple_connections_per_ip)
    {
        index_t const other = find_ip(tcp_endpoint(entry->address(), static_cast<std::uint16_t>(port)), true);
        if (other >= 0 && m_peers[static_cast<std::size_t>(other)] != entry)
        {
            torrent_peer* p = m_peers[static_cast<std::size_t>(other)];
            if (p->connection != nullptr)
            {
                bool const was = is_connect_candidate(*p);
                p->connectable = 1;
                p->source |= static_cast<std::uint8_t>(source) & 0x3fu;
                candidacy_changed(was, *p);
                if (entry->connection != nullptr)
                {
                    m_pinned_peer = entry;
                    entry->connection->disconnect(quillon_error(errors::duplicate_peer_id), operation_t::bittorrent);
                    m_pinned_peer = nullptr;
                }
                erase_peer(entry, state);
                return false;
            }
            erase_peer(other, state);
        }
    }
    bool const was = is_connect_candidate(*entry);
    entry->port = static_cast<std::uint16_t>(port);
    entry->source |= static_cast<std::uint8_t>(source) & 0x3fu;
    entry->connectable = 1;
    candidacy_changed(was, *entry);
    return true;
}

// ---- flags and counts ----

bool peer_list::ban_peer(torrent_peer* entry)
{
    if (is_connect_candidate(*entry)) lower_candidates();
    entry->banned = 1;
    return true;
}

void peer_list::set_seed(torrent_peer* entry, bool seed)
{
    if (entry == nullptr || static_cast<bool>(entry->seed) == seed) return;
    bool const was = is_connect_candidate(*entry);
    entry->seed = seed ? 1 : 0;
    candidacy_changed(was, *entry);
    if (entry->web_seed) return;
    if (seed)
        ++m_num_seeds;
    else
        --m_num_seeds;
}

void peer_list::set_upload_only(torrent_peer* entry, bool upload_only)
{
    if (entry == nullptr || static_cast<bool>(entry->upload_only) == upload_only) return;
    bool const was = is_connect_candidate(*entry);
    entry->upload_only = upload_only ? 1 : 0;
    candidacy_changed(was, *entry);
}

void peer_list::inc_failcount(torrent_peer* entry)
{
    if (entry->failcount == torrent_peer::max_failcount) return;
    bool const was = is_connect_candidate(*entry);
    ++entry->failcount;
    candidacy_changed(was, *entry);
}

void peer_list::set_failcount(torrent_peer* entry, int count)
{
    bool const was = is_connect_candidate(*entry);
    entry->failcount = static_cast<std::uint32_t>(std::clamp(count, 0, torrent_peer::max_failcount));
    candidacy_changed(was, *entry);
}

void peer_list::step_session_time(int seconds)
{
    auto lower = [seconds](std::uint16_t t) { return static_cast<std::uint16_t>(std::max(0, int{t} - seconds)); };
    for (torrent_peer* e : m_peers)
    {
        e->last_connected = lower(e->last_connected);
        e->last_optimistic_unchoke = lower(e->last_optimistic_unchoke);
    }
}

// ---- filters ----

template <typename Filter, typename Key>
void peer_list::apply_filter(Filter const& filter, Key key, errors::error_code_enum reason, peer_list_state* state,
                             std::vector<address>& banned)
{
    for (index_t i = 0; i < num_peers();)
    {
        torrent_peer* e = m_peers[static_cast<std::size_t>(i)];
        if (e == m_pinned_peer || (filter.access(key(*e)) & ip_filter::blocked) == 0)
        {
            ++i;
            continue;
        }
        if (e->connection != nullptr)
        {
            banned.push_back(e->connection->remote().address());
            auto const before = num_peers();
            e->connection->disconnect(quillon_error(reason), operation_t::bittorrent);
            // Closing may have erased the entry already.
            if (num_peers() < before) continue;
        }
        erase_peer(i, state);
    }
}

void peer_list::apply_ip_filter(ip_filter const& filter, peer_list_state* state, std::vector<address>& banned)
{
    apply_filter(
        filter, [](torrent_peer const& e) { return e.address(); }, errors::banned_by_ip_filter, state, banned);
}

void peer_list::apply_port_filter(port_filter const& filter, peer_list_state* state, std::vector<address>& banned)
{
    apply_filter(
        filter, [](torrent_peer const& e) { return e.port; }, errors::banned_by_port_filter, state, banned);
}

void peer_list::clear()
{
    for (torrent_peer* e : m_peers) free_entry(e);
    m_peers.clear();
    m_candidates.clear();
    m_num_seeds = 0;
    m_num_connect_candidates = 0;
    m_search_cursor = 0;
}

} // namespace quillon::aux
