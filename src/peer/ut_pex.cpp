// Peer exchange: the torrent's minute-by-minute list of peers come and gone, each peer's full list
// first, and the peers a peer lists added to the torrent's peer list within limits.
#include "quillon/aux/ut_pex.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/endian/conversion.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/extensions/ut_pex.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

namespace aux {

namespace {

constexpr auto incoming_message = peer_log_alert::incoming_message;
constexpr auto outgoing_message = peer_log_alert::outgoing_message;
constexpr auto pex_interval = std::chrono::seconds(60);

constexpr std::uint8_t pex_encryption = 0x01;
constexpr std::uint8_t pex_seed = 0x02;
constexpr std::uint8_t pex_utp = 0x04;
constexpr std::uint8_t pex_holepunch = 0x08;

template <std::size_t N>
std::array<char, N> packed(tcp_endpoint const& ep)
{
    std::array<char, N> out{};
    if constexpr (N == 6)
    {
        auto const b = ep.address().to_v4().to_bytes();
        std::memcpy(out.data(), b.data(), 4);
    }
    else
    {
        auto const b = ep.address().to_v6().to_bytes();
        std::memcpy(out.data(), b.data(), 16);
    }
    boost::endian::store_big_u16(reinterpret_cast<unsigned char*>(out.data() + N - 2), ep.port());
    return out;
}

tcp_endpoint unpacked(char const* p, std::size_t size)
{
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    std::uint16_t const port = boost::endian::load_big_u16(u + size - 2);
    if (size == 6)
    {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p, 4);
        return {boost::asio::ip::address_v4(b), port};
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p, 16);
    return {boost::asio::ip::address_v6(b), port};
}

// A connection listed in messages, with the endpoint it is listed under.
bt_peer_connection const* listed(peer_connection_interface const* c, tcp_endpoint& ep)
{
    auto const* bt = dynamic_cast<bt_peer_connection const*>(c);
    if (bt == nullptr || bt->is_disconnecting() || bt->is_connecting() || bt->in_handshake()) return nullptr;
    if (!bt->is_outgoing() && !bt->received_listen_port()) return nullptr;
    ep = bt->remote();
    // An incoming peer's own port is not the one it listens on.
    if (!bt->is_outgoing())
        if (torrent_peer const* entry = bt->peer_info_struct(); entry != nullptr && entry->port != 0)
            ep.port(entry->port);
    return bt;
}

std::uint8_t pex_flags(bt_peer_connection const& c)
{
    std::uint8_t f = 0;
    if (c.encrypted()) f |= pex_encryption;
    if (c.is_seed()) f |= pex_seed;
    auto const kind = c.socket_kind();
    if (kind == peer_class_type_filter::utp_socket || kind == peer_class_type_filter::ssl_utp_socket) f |= pex_utp;
    if (c.holepunch_id() != 0) f |= pex_holepunch;
    return f;
}

// The six keys, always present.
struct pex_lists
{
    std::string added, added_f, added6, added6_f, dropped, dropped6;

    void add(tcp_endpoint const& ep, std::uint8_t flags)
    {
        if (ep.address().is_v4())
        {
            auto const p = packed<6>(ep);
            added.append(p.data(), p.size());
            added_f.push_back(char(flags));
        }
        else
        {
            auto const p = packed<18>(ep);
            added6.append(p.data(), p.size());
            added6_f.push_back(char(flags));
        }
    }

    void drop(tcp_endpoint const& ep)
    {
        if (ep.address().is_v4())
        {
            auto const p = packed<6>(ep);
            dropped.append(p.data(), p.size());
        }
        else
        {
            auto const p = packed<18>(ep);
            dropped6.append(p.data(), p.size());
        }
    }

    std::vector<char> encode() const
    {
        entry e;
        e["added"] = added;
        e["added.f"] = added_f;
        e["added6"] = added6;
        e["added6.f"] = added6_f;
        e["dropped"] = dropped;
        e["dropped6"] = dropped6;
        std::vector<char> out;
        bencode(out, e);
        return out;
    }
};

template <std::size_t N>
void parse_family(bdecode_node const& d, char const* added_key, char const* flags_key, char const* dropped_key,
                  pex_message& m)
{
    std::string_view const dropped = d.dict_find_string_value(dropped_key);
    for (std::size_t i = 0; i + N <= dropped.size(); i += N) m.dropped.push_back(unpacked(dropped.data() + i, N));
    m.num_dropped += int(dropped.size() / N);

    bdecode_node const added = d.dict_find_string(added_key);
    bdecode_node const flags = d.dict_find_string(flags_key);
    std::string_view const a = added ? added.string_value() : std::string_view();
    m.num_added += int(a.size() / N);
    if (!added || !flags || flags.string_value().size() != a.size() / N) return;
    std::string_view const f = flags.string_value();
    for (std::size_t i = 0; i < f.size(); ++i) m.added.push_back({unpacked(a.data() + i * N, N), std::uint8_t(f[i])});
}

} // namespace

std::optional<pex_message> parse_pex_message(std::span<char const> payload)
{
    error_code ec;
    bdecode_node const d = bdecode(payload, ec, nullptr, 100, 2000000);
    if (ec || d.type() != bdecode_node::dict_t) return std::nullopt;
    pex_message m;
    parse_family<6>(d, "added", "added.f", "dropped", m);
    parse_family<18>(d, "added6", "added6.f", "dropped6", m);
    return m;
}

bool ut_pex_peer_store::was_introduced_by(tcp_endpoint const& ep) const
{
    if (ep.address().is_v4()) return std::binary_search(m_introduced_v4.begin(), m_introduced_v4.end(), packed<6>(ep));
    return std::binary_search(m_introduced_v6.begin(), m_introduced_v6.end(), packed<18>(ep));
}

std::shared_ptr<peer_plugin> ut_pex_plugin::new_connection(peer_connection_handle const& pc)
{
    std::shared_ptr<peer_connection> const c = pc.native_handle();
    if (!c || c->type() != peer_connection::connection_type::bittorrent) return nullptr;
    auto& bt = static_cast<bt_peer_connection&>(*c);
    auto p = std::make_shared<ut_pex_peer_plugin>(shared_from_this(), bt);
    bt.set_pex_peer_store(p);
    return p;
}

void ut_pex_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || (t->flags() & torrent_flags::disable_pex)) return;
    time_point const now = clock_type::now();
    if (m_last_build_time != time_point::min() && now - pex_interval < m_last_build_time) return;
    m_last_build_time = now;
    if (t->num_peers() == 0) return;

    std::vector<pex_candidate> connected;
    connected.reserve(t->connections().size());
    for (peer_connection_interface const* c : t->connections())
    {
        tcp_endpoint listed_as;
        if (bt_peer_connection const* bt = listed(c, listed_as)) connected.push_back({listed_as, pex_flags(*bt)});
    }
    m_diff.build(connected);
}

void pex_diff::build(std::span<pex_candidate const> connected)
{
    pex_lists lists;
    std::set<tcp_endpoint> dropped;
    dropped.swap(m_last_sent_peers);
    m_entries = 0;
    int added = 0;
    // Every connection is walked: one still connected never counts as dropped, and one beyond the
    // cut is not recorded as sent, so it is added next time. Peers are remembered as they were
    // listed, so a dropped entry names what the peer was told.
    for (pex_candidate const& c : connected)
    {
        if (dropped.erase(c.listed_as) > 0)
        {
            m_last_sent_peers.insert(c.listed_as);
            continue;
        }
        if (added >= max_pex_added) continue;
        m_last_sent_peers.insert(c.listed_as);
        lists.add(c.listed_as, c.flags);
        ++added;
        ++m_entries;
    }
    for (tcp_endpoint const& ep : dropped)
    {
        lists.drop(ep);
        ++m_entries;
    }
    m_message = lists.encode();
}

void ut_pex_peer_plugin::add_handshake(entry& handshake) { handshake["m"]["ut_pex"] = int(extension_id::ut_pex); }

bool ut_pex_peer_plugin::on_extension_handshake(bdecode_node const& handshake)
{
    m_peer_message_id = 0;
    if (handshake.type() != bdecode_node::dict_t) return false;
    std::int64_t const id = handshake.dict_find_dict("m").dict_find_int_value("ut_pex", -1);
    if (id == -1) return false;
    m_peer_message_id = int(std::uint8_t(id));
    return true;
}

bool ut_pex_peer_plugin::on_extended(int length, int msg, std::span<char const> body)
{
    if (msg != extension_id::ut_pex || m_peer_message_id == 0) return false;
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t || (t->flags() & torrent_flags::disable_pex)) return true;
    if (length > max_pex_message_size)
    {
        m_connection.disconnect(errors::make_error_code(errors::pex_message_too_large), operation_t::bittorrent,
                                disconnect_severity::peer_error);
        return true;
    }
    if (int(body.size()) < length) return true;

    time_point const now = clock_type::now();
    if (m_receive_times.front() != time_point::min() && now - pex_interval < m_receive_times.front())
    {
        m_connection.disconnect(errors::make_error_code(errors::too_frequent_pex), operation_t::bittorrent,
                                disconnect_severity::normal);
        return true;
    }
    std::rotate(m_receive_times.begin(), m_receive_times.begin() + 1, m_receive_times.end());
    m_receive_times.back() = now;

    std::optional<pex_message> const m = parse_pex_message(body);
    if (!m)
    {
        m_connection.disconnect(errors::make_error_code(errors::invalid_pex_message), operation_t::bittorrent,
                                disconnect_severity::peer_error);
        return true;
    }
    for (tcp_endpoint const& ep : m->dropped)
    {
        if (ep.address().is_v4())
        {
            auto const it = std::lower_bound(m_introduced_v4.begin(), m_introduced_v4.end(), packed<6>(ep));
            if (it != m_introduced_v4.end() && *it == packed<6>(ep)) m_introduced_v4.erase(it);
        }
        else
        {
            auto const it = std::lower_bound(m_introduced_v6.begin(), m_introduced_v6.end(), packed<18>(ep));
            if (it != m_introduced_v6.end() && *it == packed<18>(ep)) m_introduced_v6.erase(it);
        }
    }

    std::size_t const max_peers = std::size_t(std::max(0, t->settings().get_int(settings_pack::max_pex_peers)));
    bool const remote_local = is_local(m_connection.remote().address());
    bool peer_added = false;
    auto const introduce = [&](auto& store, auto const& key, tcp_endpoint const& ep, std::uint8_t flags) {
        if (store.size() >= max_peers) return;
        // A peer outside our network does not get to point us at addresses inside it.
        if (is_local(ep.address()) && !remote_local) return;
        auto const it = std::lower_bound(store.begin(), store.end(), key);
        if (it != store.end() && *it == key) return;
        store.insert(it, key);
        t->add_peer(ep, peer_info::pex, peer_hints_t(std::uint8_t(flags & 0x7f)));
        peer_added = true;
    };
    for (pex_peer const& p : m->added)
    {
        if (p.endpoint.address().is_v4())
            introduce(m_introduced_v4, packed<6>(p.endpoint), p.endpoint, p.flags);
        else
            introduce(m_introduced_v6, packed<18>(p.endpoint), p.endpoint, p.flags);
    }
    m_connection.peer_log(incoming_message, peer_log_event::PEX, "dropped: %d added: %d", m->num_dropped, m->num_added);
    m_connection.stats_counters().inc_stats_counter(counters::num_incoming_pex, 1);
    if (peer_added) t->connect_boost_candidates();
    return true;
}

void ut_pex_peer_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t || m_peer_message_id == 0) return;
    time_point const now = clock_type::now();
    if (m_last_send_time != time_point::min() && now - pex_interval < m_last_send_time) return;
    if (t->num_peers() < 2) return;
    m_last_send_time = now;
    if (m_full_list_pending)
    {
        send_full_list(*t);
        m_full_list_pending = false;
    }
    else
        send_diff_message(*t);
}

void ut_pex_peer_plugin::send_message(std::span<char const> dict)
{
    m_connection.send_extended(std::uint8_t(m_peer_message_id), dict);
    m_connection.stats_counters().inc_stats_counter(counters::num_outgoing_pex, 1);
}

void ut_pex_peer_plugin::send_diff_message(torrent& t)
{
    if ((t.flags() & torrent_flags::disable_pex) || m_plugin->entries_in_message() == 0) return;
    std::vector<char> const& msg = m_plugin->diff_message();
    send_message(msg);
    if (m_connection.should_log(outgoing_message))
        if (std::optional<pex_message> const m = parse_pex_message(msg))
            m_connection.peer_log(outgoing_message, peer_log_event::PEX_DIFF, "dropped: %d added: %d msg_size: %d",
                                  m->num_dropped, m->num_added, int(msg.size()));
}

void ut_pex_peer_plugin::send_full_list(torrent& t)
{
    if (t.flags() & torrent_flags::disable_pex) return;
    pex_lists lists;
    int added = 0;
    for (peer_connection_interface const* c : t.connections())
    {
        if (added >= max_pex_added) break;
        tcp_endpoint listed_as;
        bt_peer_connection const* bt = listed(c, listed_as);
        if (bt == nullptr) continue;
        lists.add(listed_as, pex_flags(*bt));
        ++added;
    }
    std::vector<char> const msg = lists.encode();
    send_message(msg);
    m_connection.peer_log(outgoing_message, peer_log_event::PEX_FULL, "added: %d msg_size: %d", added, int(msg.size()));
}

} // namespace aux

std::shared_ptr<torrent_plugin> create_ut_pex_plugin(torrent_handle const& th, client_data_t)
{
    std::shared_ptr<aux::torrent> const t = th.lock_torrent();
    if (!t) return nullptr;
    if (t->valid_metadata() && t->torrent_file().priv()) return nullptr;
    if (t->is_i2p() && !t->settings().get_bool(settings_pack::allow_i2p_mixed)) return nullptr;
    return std::make_shared<aux::ut_pex_plugin>(t);
}

} // namespace quillon
