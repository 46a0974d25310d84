// A torrent's known peers: which to connect to next, duplicate connections resolved to one, the
// connect-candidate and seed counts, and weeding when the list is full.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"

namespace quillon {
class ip_filter;
class port_filter;
class peer_connection_interface;
} // namespace quillon

namespace quillon::aux {

class torrent_peer_allocator_interface;

// What a sighting of a peer says about it.
using peer_hints_t = bitfield_flag<std::uint8_t, struct peer_hints_tag>;

namespace peer_hints {
inline constexpr peer_hints_t encryption{1};
inline constexpr peer_hints_t seed{2};
inline constexpr peer_hints_t utp{4};
inline constexpr peer_hints_t holepunch{8};
inline constexpr peer_hints_t v2{0x80};
} // namespace peer_hints

// Filled by the torrent before each call that may add, remove or rank entries.
struct peer_list_state
{
    bool is_finished = false;
    bool allow_multiple_connections_per_ip = false;
    // Out: add_peer made a new entry.
    bool added_new_entry = false;
    // In: the user named the new entry, so a full list drops an unconnected entry by force for it.
    bool make_room = false;
    // 0: unlimited.
    int max_peerlist_size = 1000;
    int min_reconnect_time = 60;
    // Out: entries looked at by the candidate search.
    int search_steps = 0;
    external_ip ip;
    std::uint16_t port = 0;
    int max_failcount = 3;
    // Out: entries freed during the call; only keys by now.
    std::vector<torrent_peer*> erased;
};

class peer_list
{
public:
    // The most candidates kept, and entries looked at by one search or weeding pass.
    static constexpr int max_candidates = 10;
    static constexpr int max_search_steps = 300;

    explicit peer_list(torrent_peer_allocator_interface& allocator);
    ~peer_list();
    peer_list(peer_list const&) = delete;
    peer_list& operator=(peer_list const&) = delete;

    torrent_peer* add_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints,
                           peer_list_state* state);
    torrent_peer* add_i2p_peer(std::string_view destination, peer_source_flags_t source, peer_hints_t hints,
                               peer_list_state* state);
    torrent_peer* add_rtc_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints,
                               peer_list_state* state);

    // Attaches an incoming connection; false when it was disconnected.
    bool new_connection(peer_connection_interface& c, int session_time, peer_list_state* state);
    // Attaches an outgoing connection just made to the entry.
    void set_connection(torrent_peer* entry, peer_connection_interface* c);
    void connection_closed(peer_connection_interface const& c, int session_time, peer_list_state* state);

    // The next peer to connect to, or null.
    torrent_peer* connect_one_peer(int session_time, peer_list_state* state);

    // False when the entry's connection was dropped as a duplicate.
    bool update_peer_port(int port, torrent_peer* entry, peer_source_flags_t source, peer_list_state* state);
    bool ban_peer(torrent_peer* entry);
    void set_seed(torrent_peer* entry, bool seed);
    void set_upload_only(torrent_peer* entry, bool upload_only);
    void inc_failcount(torrent_peer* entry);
    void set_failcount(torrent_peer* entry, int count);
    void set_max_failcount(peer_list_state* state);
    void recalculate_connect_candidates(peer_list_state* state);

    // Close and remove what the filter blocks; `banned` receives the closed connections' addresses.
    void apply_ip_filter(ip_filter const& filter, peer_list_state* state, std::vector<address>& banned);
    void apply_port_filter(port_filter const& filter, peer_list_state* state, std::vector<address>& banned);

    // Every stored session time moves back by `seconds`, never below 0.
    void step_session_time(int seconds);

    void clear();

    bool is_connect_candidate(torrent_peer const& entry) const;
    int num_connect_candidates() const noexcept { return m_num_connect_candidates; }
    int num_seeds() const noexcept { return static_cast<int>(m_num_seeds); }
    int num_peers() const noexcept { return static_cast<int>(m_peers.size()); }

    using const_iterator = std::deque<torrent_peer*>::const_iterator;
    const_iterator begin() const { return m_peers.begin(); }
    const_iterator end() const { return m_peers.end(); }
    // The IP entries with this address, one per port.
    std::pair<const_iterator, const_iterator> find_peers(quillon::address const& addr) const;

private:
    using index_t = std::ptrdiff_t;

    index_t lower_bound(quillon::address const& addr) const;
    index_t lower_bound(std::string_view destination) const;
    // The entry with this address (and port, when ports tell entries apart), or -1.
    index_t find_ip(tcp_endpoint const& ep, bool match_port) const;
    index_t find_entry(torrent_peer const* entry) const;

    void update_peer(torrent_peer* e, peer_source_flags_t source, peer_hints_t hints, std::uint16_t port);
    bool insert_peer(torrent_peer* e, index_t pos, peer_hints_t hints, peer_list_state* state);
    void insert_at(torrent_peer* e, index_t pos);
    void erase_peer(index_t pos, peer_list_state* state);
    void erase_peer(torrent_peer* e, peer_list_state* state);
    void erase_peers(peer_list_state* state, bool force);
    void refill_candidates(int session_time, peer_list_state* state);
    bool is_erase_candidate(torrent_peer const& e) const;
    bool better_connect_candidate(torrent_peer* a, torrent_peer* b, peer_list_state* state) const;
    void free_entry(torrent_peer* e);
    // Adds 1 or takes 1 (floored) as an entry's candidacy changed.
    void candidacy_changed(bool was, torrent_peer const& e);
    void lower_candidates() noexcept;
    void recount_if_finished_changed(peer_list_state* state);

    template <typename Filter, typename Key>
    void apply_filter(Filter const& filter, Key key, errors::error_code_enum reason, peer_list_state* state,
                      std::vector<address>& banned);

    std::deque<torrent_peer*> m_peers;
    std::vector<torrent_peer*> m_candidates;
    // Not to be erased while one of its connections is disconnected from inside the list.
    torrent_peer* m_pinned_peer = nullptr;
    torrent_peer_allocator_interface& m_allocator;
    std::uint32_t m_num_seeds : 31;
    std::uint32_t m_finished : 1;
    int m_search_cursor = 0;
    int m_num_connect_candidates = 0;
    int m_max_failcount = 3;
};

} // namespace quillon::aux
