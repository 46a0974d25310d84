// Construction, arena lists and messages of the DHT alerts.
#include "quillon/dht_alerts.hpp"

#include <algorithm>
#include <limits>

#include "quillon/aux/alert_message.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"

namespace quillon {

using aux::tcp_endpoint;
using aux::udp_endpoint;

namespace {

// Prints the whole hash, 40 digits for its 20 bytes.
std::string hash_hex(sha1_hash const& h) { return to_hex({h.data(), h.size()}); }

} // namespace

dht_announce_alert::dht_announce_alert(alert_string_arena&, address const& i, int p, sha1_hash const& ih)
    : ip(i), port(p), info_hash(ih)
{}

std::string dht_announce_alert::message() const
{
    // The strings made by print_address and hash_hex live until the end of the full expression, so
    // their c_str() pointers hold while format_message reads them. Storing such a pointer in a
    // variable first would leave it dangling.
    return aux::format_message(200, "incoming dht announce: %s:%d (%s)", print_address(ip).c_str(), port,
                               hash_hex(info_hash).c_str());
}

dht_get_peers_alert::dht_get_peers_alert(alert_string_arena&, sha1_hash const& ih) : info_hash(ih) {}

std::string dht_get_peers_alert::message() const
{
    return aux::format_message(200, "incoming dht get_peers: %s", hash_hex(info_hash).c_str());
}

dht_bootstrap_alert::dht_bootstrap_alert(alert_string_arena&) {}

std::string dht_bootstrap_alert::message() const { return "DHT bootstrap complete"; }

// op keeps the exact operation, while operation reduces it to a number: 1 for a hostname lookup
// and 0 for the rest. message() prints op.
dht_error_alert::dht_error_alert(alert_string_arena&, operation_t o, error_code const& e)
    : error(e), op(o), operation(o == operation_t::hostname_lookup ? 1 : 0)
{}

std::string dht_error_alert::message() const
{
    return aux::format_message(600, "DHT error [%s] (%d) %s", operation_name(op), error.value(),
                               error.message().c_str());
}

// The entry comes by value and is moved into place, so a caller that passes a temporary or a moved
// entry pays for no deep copy.
dht_immutable_item_alert::dht_immutable_item_alert(alert_string_arena&, sha1_hash const& t, entry i)
    : target(t), item(std::move(i))
{}

std::string dht_immutable_item_alert::message() const
{
    return aux::format_message(1050, "DHT immutable item %s [ %s ]", hash_hex(target).c_str(),
                               item.to_string().c_str());
}

// The salt is kept at its full length, zero bytes included; only the printed form is cut short.
dht_mutable_item_alert::dht_mutable_item_alert(alert_string_arena&, dht_public_key const& k, dht_signature const& sig,
                                               std::int64_t sequence, std::string_view s, entry i, bool auth)
    : key(k), signature(sig), seq(sequence), salt(s), item(std::move(i)), authoritative(auth)
{}

std::string dht_mutable_item_alert::message() const
{
    // The salt prints as a C string: up to its first zero byte.
    return aux::format_message(1050, "DHT mutable item (key=%s salt=%s seq=%lld %s) [ %s ]", to_hex(key).c_str(),
                               salt.c_str(), static_cast<long long>(seq), authoritative ? "auth" : "non-auth",
                               item.to_string().c_str());
}

// Sets target and leaves the key, signature, salt and sequence number at their defaults; message()
// then prints the hash form.
dht_put_alert::dht_put_alert(alert_string_arena&, sha1_hash const& t, int success) : target(t), num_success(success) {}

// Leaves target at its default. message() tells the two kinds of put apart by target alone, so a
// constructor that fills in both would print just the hash.
dht_put_alert::dht_put_alert(alert_string_arena&, dht_public_key const& key, dht_signature const& sig, std::string s,
                             std::int64_t sequence, int success)
    : public_key(key), signature(sig), salt(std::move(s)), seq(sequence), num_success(success)
{}

std::string dht_put_alert::message() const
{
    // A target with a nonzero byte selects the hash form, and an all-zero one the key form below.
    if (!target.is_all_zeros())
        return aux::format_message(1050, "DHT put complete (success=%d hash=%s)", num_success,
                                   hash_hex(target).c_str());
    // The cast matches %lld, since std::int64_t is long on some platforms and long long on others.
    return aux::format_message(1050, "DHT put complete (success=%d key=%s sig=%s salt=%s seq=%lld)", num_success,
                               to_hex(public_key).c_str(), to_hex(signature).c_str(), salt.c_str(),
                               static_cast<long long>(seq));
}

// endpoint and ip receive the same address and port; message() reads endpoint.
dht_outgoing_get_peers_alert::dht_outgoing_get_peers_alert(alert_string_arena&, sha1_hash const& ih,
                                                           sha1_hash const& obfuscated, udp_endpoint const& ep)
    : info_hash(ih), obfuscated_info_hash(obfuscated), endpoint(ep), ip(ep)
{}

std::string dht_outgoing_get_peers_alert::message() const
{
    // Stays empty when both hashes are equal, so the format below can insert it unconditionally
    // and the line then shows one hash.
    std::string obfuscated;
    if (obfuscated_info_hash != info_hash)
        obfuscated = aux::format_message(70, " [obfuscated: %s]", hash_hex(obfuscated_info_hash).c_str());
    return aux::format_message(600, "outgoing dht get_peers : %s%s -> %s", hash_hex(info_hash).c_str(),
                               obfuscated.c_str(), print_endpoint(endpoint).c_str());
}

// The peers are packed into the arena, and the alert holds just their offsets and counts with a
// reference to the arena. The arena must therefore outlive the alert and keep its contents for as
// long as peers() is called.
dht_get_peers_reply_alert::dht_get_peers_reply_alert(alert_string_arena& arena, sha1_hash const& ih,
                                                     std::span<tcp_endpoint const> peers)
    : info_hash(ih), m_arena(arena), m_peers(aux::store_peer_list(arena, peers))
{}

// Unpacks a new vector on each call, IPv4 peers first. Peers given as one IPv6 and then one IPv4
// endpoint come back in the opposite order, so positions don't match the constructor's span.
std::vector<tcp_endpoint> dht_get_peers_reply_alert::peers() const { return aux::read_peer_list(m_arena, m_peers); }

std::string dht_get_peers_reply_alert::message() const
{
    return aux::format_message(200, "incoming dht get_peers reply: %s, peers %d", hash_hex(info_hash).c_str(),
                               num_peers());
}

// Packs each node as its ID followed by its endpoint, grouped by address family, under the same
// arena lifetime rule as the peer list above.
dht_live_nodes_alert::dht_live_nodes_alert(alert_string_arena& arena, sha1_hash const& id,
                                           std::span<aux::dht_node const> nodes)
    : node_id(id), m_arena(arena), m_nodes(aux::store_node_list(arena, nodes))
{}

std::vector<aux::dht_node> dht_live_nodes_alert::nodes() const { return aux::read_node_list(m_arena, m_nodes); }

std::string dht_live_nodes_alert::message() const
{
    return aux::format_message(200, "dht live nodes for id: %s, nodes %d", hash_hex(node_id).c_str(), num_nodes());
}

// Samples go into the arena as raw hashes laid end to end, followed by the packed node list.
// m_num_samples starts at 0 and is raised only once the space is secured, so samples() returns an
// empty vector after either early return.
dht_sample_infohashes_alert::dht_sample_infohashes_alert(alert_string_arena& arena, sha1_hash const& id,
                                                         udp_endpoint const& ep, time_duration wait, int infohashes,
                                                         std::span<sha1_hash const> samples,
                                                         std::span<aux::dht_node const> nodes)
    : node_id(id), endpoint(ep), interval(wait), num_infohashes(infohashes), m_arena(arena), m_num_samples(0)
{
    constexpr auto sample_size = static_cast<int>(sha1_hash::size());
    // Dividing first keeps count * sample_size within int: with 20-byte hashes the limit is
    // 107374182 samples. Returning here skips the nodes as well, though num_infohashes keeps the
    // number it was given.
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / sample_size)) return;
    int const count = static_cast<int>(samples.size());
    // Three samples ask for 60 bytes. A negative offset means refusal, but it matters only when
    // there are samples to store; with none, the constructor goes on to the nodes.
    m_samples_offset = arena.allocate(count * sample_size);
    if (count > 0 && m_samples_offset < 0) return;

    m_num_samples = count;
    // The copy has to finish before store_node_list, because that call allocates from the same
    // arena and may move its storage, leaving out pointing at the old place.
    char* out = arena.ptr(m_samples_offset);
    for (sha1_hash const& s : samples) out = std::copy(s.begin(), s.end(), out);
    m_nodes = aux::store_node_list(arena, nodes);
}

std::vector<sha1_hash> dht_sample_infohashes_alert::samples() const
{
    std::vector<sha1_hash> ret;
    ret.reserve(static_cast<std::size_t>(m_num_samples));
    char const* in = m_arena.get().ptr(m_samples_offset);
    // Each hash is built from the bytes at in, which then steps by one hash size, mirroring the
    // layout the constructor wrote. With no samples, in is never read.
    for (int i = 0; i < m_num_samples; ++i, in += sha1_hash::size()) ret.emplace_back(in);
    return ret;
}

std::vector<aux::dht_node> dht_sample_infohashes_alert::nodes() const { return aux::read_node_list(m_arena, m_nodes); }

std::string dht_sample_infohashes_alert::message() const
{
    // Shows the number of samples stored, so it reads 0 when the arena had no room for them,
    // whatever num_infohashes says.
    return aux::format_message(200, "incoming dht sample_infohashes reply from: %s, samples %d",
                               print_endpoint(endpoint).c_str(), m_num_samples);
}

} // namespace quillon
