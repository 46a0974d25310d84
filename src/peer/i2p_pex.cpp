// I2P peer exchange: the torrent's minute-by-minute list of I2P peers come and gone, each peer's
// full list first, and the digests a peer lists looked up into the torrent's peer list.
#include "quillon/aux/i2p_pex.hpp"

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/base64.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/extensions/i2p_pex.hpp"
#include "quillon/hasher.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

namespace aux {

namespace {

// Keeps an I2P torrent's peers told of one another by the SHA-256 digests of their destinations.
// The torrent-wide plugin builds a shared difference from the currently listable connections when
// one is due, and a per-connection plugin sends either that difference or a freshly built full
// list, as its exchange state decides. In the other direction, an admitted message is parsed into
// digests, which are handed to the torrent to be resolved. The torrent's flag that disables peer
// exchange is tested again before a build and before a send, so it can change while connections
// are open.
constexpr std::size_t digest_size = sha256_hash::size();

// The connections a message lists now, in the torrent's order.
std::vector<sha256_hash> listed_destinations(torrent const& t)
{
    // Connections whose destination gives no digest are skipped, so the result may be shorter than
    // the connection count; the reservation is merely an upper bound.
    std::vector<sha256_hash> out;
    out.reserve(t.connections().size());
    for (peer_connection_interface const* c : t.connections())
        if (pex_listable(c) != nullptr)
            if (std::optional<sha256_hash> const d = i2p_pex_digest(*c)) out.push_back(*d);
    return out;
}

} // namespace

// An empty optional means the payload was not a usable dictionary, which the receiver treats as a
// protocol error. A dictionary with empty lists is a valid message.
std::optional<i2p_pex_message> parse_i2p_pex_message(std::span<char const> payload)
{
    bdecode_node const d = decode_pex_dictionary(payload);
    if (!d) return std::nullopt;
    i2p_pex_message m;
    // Trailing bytes short of a whole entry name nobody.
    std::string_view const added = d.dict_find_string_value("added");
    m.added.reserve(added.size() / digest_size);
    // The bound is tested on the end of the entry, not its start: with 32-byte digests a 100-byte
    // string yields entries at 0, 32 and 64, and the last 4 bytes are never read.
    for (std::size_t i = 0; i + digest_size <= added.size(); i += digest_size) m.added.emplace_back(added.data() + i);
    // Dropped digests are counted for the log and not kept; 70 bytes count as 2.
    m.num_dropped = int(d.dict_find_string_value("dropped").size() / digest_size);
    return m;
}

void i2p_pex_lists::add(sha256_hash const& digest)
{
    // The two strings run in parallel, one flag byte for each digest, so both must grow together
    // or a flag would belong to the wrong peer.
    added.append(digest.data(), digest_size);
    added_f.push_back('\0');
}

void i2p_pex_lists::drop(sha256_hash const& digest) { dropped.append(digest.data(), digest_size); }

std::vector<char> i2p_pex_lists::encode() const
{
    entry e;
    // The three keys are written even when their strings are empty.
    e["added"] = added;
    e["added.f"] = added_f;
    e["dropped"] = dropped;
    std::vector<char> out;
    bencode(out, e);
    return out;
}

std::optional<sha256_hash> i2p_pex_digest(peer_connection_interface const& c)
{
    // The digest is taken over the decoded binary destination, not its base64 text, so a peer
    // hashing the same destination gets the same name.
    if (c.socket_kind() != peer_class_type_filter::i2p_socket) return std::nullopt;
    torrent_peer const* entry = c.peer_info_struct();
    if (entry == nullptr || !entry->is_i2p) return std::nullopt;
    try
    {
        return hasher256(base64decode_i2p(entry->dest())).final();
    }
    catch (system_error const&)
    {
        // A destination a tracker gave us that is not I2P base64 names no peer we can list.
        return std::nullopt;
    }
}

std::shared_ptr<peer_plugin> i2p_pex_plugin::new_connection(peer_connection_handle const& pc)
{
    std::shared_ptr<peer_connection> const c = pc.native_handle();
    // The connection type is tested before the cast below, which has no check of its own.
    // Returning null leaves this connection without the extension.
    if (!c || c->type() != peer_connection::connection_type::bittorrent || !is_i2p(&c->socket())) return nullptr;
    return std::make_shared<i2p_pex_peer_plugin>(shared_from_this(), static_cast<bt_peer_connection&>(*c));
}

void i2p_pex_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The null test must come first, as the later terms use the torrent. With no peers, or before
    // the build is due, the previous difference stays in place.
    if (!t || (t->flags() & torrent_flags::disable_pex) || !m_diff.build_due(clock_type::now()) || t->num_peers() == 0)
        return;
    m_diff.build(listed_destinations(*t));
}

void i2p_pex_peer_plugin::add_handshake(entry& handshake) { handshake["m"]["i2p_pex"] = int(extension_id::i2p_pex); }

bool i2p_pex_peer_plugin::on_extension_handshake(bdecode_node const& handshake)
{
    return m_exchange.on_extension_handshake(handshake);
}

bool i2p_pex_peer_plugin::on_extended(int length, int msg, std::span<char const> body)
{
    // False leaves the message to other handlers. Once the id is ours the result is true, even
    // when the message is refused or ignored, so nobody else tries to read it.
    if (msg != extension_id::i2p_pex || m_exchange.peer_message_id() == 0) return false;
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t || !m_exchange.admit(m_connection, *t, length, body.size(), clock_type::now())) return true;
    std::optional<i2p_pex_message> const m = parse_i2p_pex_message(body);
    if (!m)
    {
        pex_peer_exchange::reject_invalid(m_connection);
        return true;
    }
    for (sha256_hash const& digest : m->added) t->add_i2p_peer(digest, peer_info::pex);
    m_connection.peer_log(incoming_message, peer_log_event::I2P_PEX, "added: %d", int(m->added.size()));
    m_connection.stats_counters().inc_stats_counter(counters::num_incoming_pex, 1);
    // The candidates are those known now; the names just passed on resolve later.
    if (!m->added.empty()) t->connect_boost_candidates();
    return true;
}

void i2p_pex_peer_plugin::tick()
{
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t) return;
    switch (m_exchange.tick(clock_type::now(), t->num_peers()))
    {
    case pex_peer_exchange::due::full_list: send_full_list(*t); break;
    case pex_peer_exchange::due::diff: send_diff_message(*t); break;
    case pex_peer_exchange::due::nothing: break;
    }
}

void i2p_pex_peer_plugin::send_diff_message(torrent& t)
{
    if ((t.flags() & torrent_flags::disable_pex) || m_plugin->entries_in_message() == 0) return;
    // The difference is built once by the torrent's plugin and shared, so sending it costs no new
    // encoding; it is parsed back below just to get counts for the log.
    std::vector<char> const& msg = m_plugin->diff_message();
    m_exchange.send(m_connection, msg);
    if (m_connection.should_log(outgoing_message))
        if (std::optional<i2p_pex_message> const m = parse_i2p_pex_message(msg))
            m_connection.peer_log(outgoing_message, peer_log_event::I2P_PEX_DIFF, "dropped: %d added: %d msg_size: %d",
                                  m->num_dropped, int(m->added.size()), int(msg.size()));
}

void i2p_pex_peer_plugin::send_full_list(torrent& t)
{
    if (t.flags() & torrent_flags::disable_pex) return;
    int added = 0;
    std::vector<char> const msg = pex_full_list<i2p_pex_lists>(listed_destinations(t), added);
    m_exchange.send(m_connection, msg);
    m_connection.peer_log(outgoing_message, peer_log_event::I2P_PEX_FULL, "added: %d msg_size: %d", added,
                          int(msg.size()));
}

} // namespace aux

std::shared_ptr<torrent_plugin> create_i2p_pex_plugin(torrent_handle const& th, client_data_t)
{
    std::shared_ptr<aux::torrent> const t = th.lock_torrent();
    if (!t || !t->is_i2p()) return nullptr;
    // A private torrent gets no peer exchange. Without metadata the private flag cannot be read
    // yet, so the plugin is created in that case.
    if (t->valid_metadata() && t->torrent_file().priv()) return nullptr;
    return std::make_shared<aux::i2p_pex_plugin>(t);
}

} // namespace quillon
