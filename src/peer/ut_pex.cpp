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
#include "quillon/aux/peer_log_directions.hpp"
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

// Tells peers which other peers the torrent is connected to, and takes in what they tell in
// return. The torrent's plugin builds one message of changes per round, shared by its peer
// plugins, and each of those asks m_exchange on its tick whether a full list, that diff or nothing
// is due. An incoming message is admitted, parsed, and applied to the sorted lists of endpoints
// this peer introduced, and new endpoints go to the torrent. Endpoints travel and are compared as
// packed bytes, 6 for IPv4 and 18 for IPv6.
constexpr std::uint8_t pex_encryption = 0x01;
constexpr std::uint8_t pex_seed = 0x02;
constexpr std::uint8_t pex_utp = 0x04;
constexpr std::uint8_t pex_holepunch = 0x08;

// N selects the address family and must match the endpoint, since to_v4() and to_v6() throw on the
// wrong kind. The port fills the last two bytes, high byte first: 6881 is stored as 1A E1.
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

// The size must be 6 or 18, and p must have that many bytes; callers check this, as nothing here
// does.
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
    // On null, ep is left as it was, so callers may use it only with a non-null result.
    bt_peer_connection const* bt = pex_listable(c);
    if (bt == nullptr) return nullptr;
    ep = bt->remote();
    // An incoming peer's own port is not the one it listens on.
    if (!bt->is_outgoing())
        if (torrent_peer const* entry = bt->peer_info_struct(); entry != nullptr && entry->port != 0)
            ep.port(entry->port);
    return bt;
}

// Builds the byte that goes with an endpoint in added.f or added6.f. The bits combine: an
// encrypted seed over uTP gives 0x01 | 0x02 | 0x04 = 0x07.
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

template <std::size_t N>
void parse_family(bdecode_node const& d, char const* added_key, char const* flags_key, char const* dropped_key,
                  pex_message& m)
{
    std::string_view const dropped = d.dict_find_string_value(dropped_key);
    // A trailing fragment is ignored: 20 bytes of IPv4 data give three endpoints, and the last two
    // bytes are skipped.
    for (std::size_t i = 0; i + N <= dropped.size(); i += N) m.dropped.push_back(unpacked(dropped.data() + i, N));
    m.num_dropped += int(dropped.size() / N);

    bdecode_node const added = d.dict_find_string(added_key);
    bdecode_node const flags = d.dict_find_string(flags_key);
    std::string_view const a = added ? added.string_value() : std::string_view();
    // Counted before the flags are checked, so the log shows what the peer announced even if the
    // entries are discarded below.
    m.num_added += int(a.size() / N);
    // Flags are matched to endpoints by position, so there must be exactly one byte for each.
    // Otherwise no added peer of this family is taken, while the dropped ones still count.
    if (!added || !flags || flags.string_value().size() != a.size() / N) return;
    std::string_view const f = flags.string_value();
    for (std::size_t i = 0; i < f.size(); ++i) m.added.push_back({unpacked(a.data() + i * N, N), std::uint8_t(f[i])});
}

// The connections a message lists now, in the torrent's order.
std::vector<pex_candidate> listed_connections(torrent const& t)
{
    std::vector<pex_candidate> out;
    out.reserve(t.connections().size());
    for (peer_connection_interface const* c : t.connections())
    {
        tcp_endpoint listed_as;
        if (bt_peer_connection const* bt = listed(c, listed_as)) out.push_back({listed_as, pex_flags(*bt)});
    }
    return out;
}

} // namespace

std::optional<pex_message> parse_pex_message(std::span<char const> payload)
{
    // Only an undecodable dictionary makes the message invalid. Missing keys just leave their part
    // empty, so a message with IPv4 peers alone is fine.
    bdecode_node const d = decode_pex_dictionary(payload);
    if (!d) return std::nullopt;
    pex_message m;
    parse_family<6>(d, "added", "added.f", "dropped", m);
    parse_family<18>(d, "added6", "added6.f", "dropped6", m);
    return m;
}

// Endpoint and flag byte are appended together, so the nth flag always belongs to the nth
// endpoint, as parse_family requires on the receiving side.
void pex_lists::add(pex_candidate const& c)
{
    if (c.listed_as.address().is_v4())
    {
        auto const p = packed<6>(c.listed_as);
        added.append(p.data(), p.size());
        added_f.push_back(char(c.flags));
    }
    else
    {
        auto const p = packed<18>(c.listed_as);
        added6.append(p.data(), p.size());
        added6_f.push_back(char(c.flags));
    }
}

void pex_lists::drop(tcp_endpoint const& ep)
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

std::vector<char> pex_lists::encode() const
{
    // All six keys are written, even when their strings are empty.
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

// The binary search depends on on_extended keeping both lists sorted by their packed bytes.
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
    // The connection gets the same object as its peer store, through which it can ask what this
    // peer introduced.
    bt.set_pex_peer_store(p);
    return p;
}

void ut_pex_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || (t->flags() & torrent_flags::disable_pex) || !m_diff.build_due(clock_type::now()) || t->num_peers() == 0)
        return;
    // Built once here for the whole torrent, so that peer plugins need not each compare the
    // connection lists.
    m_diff.build(listed_connections(*t));
}

void ut_pex_peer_plugin::add_handshake(entry& handshake) { handshake["m"]["ut_pex"] = int(extension_id::ut_pex); }

bool ut_pex_peer_plugin::on_extension_handshake(bdecode_node const& handshake)
{
    return m_exchange.on_extension_handshake(handshake);
}

bool ut_pex_peer_plugin::on_extended(int length, int msg, std::span<char const> body)
{
    // Messages count as ours only after the peer has announced its own id in the handshake.
    if (msg != extension_id::ut_pex || m_exchange.peer_message_id() == 0) return false;
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    // A message that is not admitted still belongs to this extension, so the result is true and no
    // other plugin is offered it.
    if (!t || !m_exchange.admit(m_connection, *t, length, body.size(), clock_type::now())) return true;
    std::optional<pex_message> const m = parse_pex_message(body);
    if (!m)
    {
        pex_peer_exchange::reject_invalid(m_connection);
        return true;
    }
    // Drops come before additions, so they make room under the limit, and an endpoint named in
    // both lists is introduced afresh.
    for (tcp_endpoint const& ep : m->dropped)
    {
        if (ep.address().is_v4())
        {
            auto const it = std::lower_bound(m_introduced_v4.begin(), m_introduced_v4.end(), packed<6>(ep));
            // lower_bound yields only the place where the key would stand, so equality must be
            // tested before erasing.
            if (it != m_introduced_v4.end() && *it == packed<6>(ep)) m_introduced_v4.erase(it);
        }
        else
        {
            auto const it = std::lower_bound(m_introduced_v6.begin(), m_introduced_v6.end(), packed<18>(ep));
            if (it != m_introduced_v6.end() && *it == packed<18>(ep)) m_introduced_v6.erase(it);
        }
    }

    // A negative setting becomes 0, which admits nobody; converted directly to size_t, it would
    // become a huge limit.
    std::size_t const max_peers = std::size_t(std::max(0, t->settings().get_int(settings_pack::max_pex_peers)));
    bool const remote_local = is_local(m_connection.remote().address());
    bool peer_added = false;
    auto const introduce = [&](auto& store, auto const& key, tcp_endpoint const& ep, std::uint8_t flags) {
        // The limit applies to each family separately, so one peer can have up to max_peers IPv4
        // and as many IPv6 endpoints on record.
        if (store.size() >= max_peers) return;
        // A peer outside our network does not get to point us at addresses inside it.
        if (is_local(ep.address()) && !remote_local) return;
        // Inserting at this position keeps the list sorted and free of duplicates. An endpoint
        // already there is not passed to add_peer again until the peer has dropped it.
        auto const it = std::lower_bound(store.begin(), store.end(), key);
        if (it != store.end() && *it == key) return;
        store.insert(it, key);
        // The top bit of the peer's flags is cleared before they become hints, so 0xff arrives as
        // 0x7f.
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
    // Called once after the whole list is in, and only if it brought something new.
    if (peer_added) t->connect_boost_candidates();
    return true;
}

void ut_pex_peer_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t) return;
    // The plain diff assumes that the peer already knows the earlier peers, so m_exchange decides
    // when the full list is needed instead.
    switch (m_exchange.tick(clock_type::now(), t->num_peers()))
    {
    case pex_peer_exchange::due::full_list: send_full_list(*t); break;
    case pex_peer_exchange::due::diff: send_diff_message(*t); break;
    case pex_peer_exchange::due::nothing: break;
    }
}

void ut_pex_peer_plugin::send_diff_message(torrent& t)
{
    if ((t.flags() & torrent_flags::disable_pex) || m_plugin->entries_in_message() == 0) return;
    // A reference to the plugin's shared message, so the same bytes serve every peer and are not
    // encoded again for each.
    std::vector<char> const& msg = m_plugin->diff_message();
    m_exchange.send(m_connection, msg);
    // The counts are recovered by parsing our own message, which is worth doing only if the line
    // will be logged.
    if (m_connection.should_log(outgoing_message))
        if (std::optional<pex_message> const m = parse_pex_message(msg))
            m_connection.peer_log(outgoing_message, peer_log_event::PEX_DIFF, "dropped: %d added: %d msg_size: %d",
                                  m->num_dropped, m->num_added, int(msg.size()));
}

void ut_pex_peer_plugin::send_full_list(torrent& t)
{
    if (t.flags() & torrent_flags::disable_pex) return;
    int added = 0;
    // Made anew from the present connections, unlike the shared diff; added receives the count for
    // the log.
    std::vector<char> const msg = pex_full_list<pex_lists>(listed_connections(t), added);
    m_exchange.send(m_connection, msg);
    m_connection.peer_log(outgoing_message, peer_log_event::PEX_FULL, "added: %d msg_size: %d", added, int(msg.size()));
}

} // namespace aux

std::shared_ptr<torrent_plugin> create_ut_pex_plugin(torrent_handle const& th, client_data_t)
{
    std::shared_ptr<aux::torrent> const t = th.lock_torrent();
    if (!t) return nullptr;
    // Private torrents must not learn of peers outside their trackers. Without metadata the flag
    // is unknown, so the plugin is created.
    if (t->valid_metadata() && t->torrent_file().priv()) return nullptr;
    // Exchanged endpoints are ordinary IP addresses, which an I2P torrent may use only when mixing
    // is allowed.
    if (t->is_i2p() && !t->settings().get_bool(settings_pack::allow_i2p_mixed)) return nullptr;
    return std::make_shared<aux::ut_pex_plugin>(t);
}

} // namespace quillon
