// The DHT's alerts: requests from and to other nodes, bootstrap, failures and the host's DHT requests.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/address.hpp"
#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/aux/packed_endpoints.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/time.hpp"

namespace quillon {

// The Ed25519 sizes of a mutable item's key and signature.
using dht_public_key = std::array<char, 32>;
using dht_signature = std::array<char, 64>;

// Another node announced itself for an info-hash.
class dht_announce_alert final : public alert
{
public:
    dht_announce_alert(alert_string_arena& arena, address const& ip, int port, sha1_hash const& info_hash);

    QUILLON_DEFINE_ALERT(alert_number::dht_announce, 0, alert_category::dht);

    address ip;
    int port;
    sha1_hash info_hash;
};

// Another node asked this node for the peers of an info-hash.
class dht_get_peers_alert final : public alert
{
public:
    dht_get_peers_alert(alert_string_arena& arena, sha1_hash const& info_hash);

    QUILLON_DEFINE_ALERT(alert_number::dht_get_peers, 0, alert_category::dht);

    sha1_hash info_hash;
};

class dht_bootstrap_alert final : public alert
{
public:
    explicit dht_bootstrap_alert(alert_string_arena& arena);

    QUILLON_DEFINE_ALERT(alert_number::dht_bootstrap, 0, alert_category::dht);
};

// A DHT router's or added node's host name could not be resolved.
class dht_error_alert final : public alert
{
public:
    dht_error_alert(alert_string_arena& arena, operation_t op, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::dht_error, 0, alert_category::error | alert_category::dht);

    error_code error;
    operation_t op;
    // `op` in the older numbering: 1 for hostname_lookup, else 0.
    int operation;
};

// The result of an immutable item lookup; an undefined item when none was found.
class dht_immutable_item_alert final : public alert
{
public:
    dht_immutable_item_alert(alert_string_arena& arena, sha1_hash const& target, entry item);

    QUILLON_DEFINE_ALERT(alert_number::dht_immutable_item, 2, alert_category::dht);

    sha1_hash target;
    entry item;
};

// A newer version found while a mutable item lookup runs, or its final result.
class dht_mutable_item_alert final : public alert
{
public:
    dht_mutable_item_alert(alert_string_arena& arena, dht_public_key const& key, dht_signature const& signature,
                           std::int64_t seq, std::string_view salt, entry item, bool authoritative);

    QUILLON_DEFINE_ALERT(alert_number::dht_mutable_item, 2, alert_category::dht);

    dht_public_key key;
    dht_signature signature;
    std::int64_t seq;
    std::string salt;
    entry item;
    bool authoritative;
};

// A put completed. An immutable put sets `target` only; a mutable put leaves it all zero.
class dht_put_alert final : public alert
{
public:
    dht_put_alert(alert_string_arena& arena, sha1_hash const& target, int num_success);
    dht_put_alert(alert_string_arena& arena, dht_public_key const& public_key, dht_signature const& signature,
                  std::string salt, std::int64_t seq, int num_success);

    QUILLON_DEFINE_ALERT(alert_number::dht_put, 0, alert_category::dht);

    sha1_hash target;
    dht_public_key public_key{};
    dht_signature signature{};
    std::string salt;
    std::int64_t seq = 0;
    int num_success;
};

// A get_peers request about to be sent; the obfuscated target hides the info-hash from the node.
class dht_outgoing_get_peers_alert final : public alert
{
public:
    dht_outgoing_get_peers_alert(alert_string_arena& arena, sha1_hash const& info_hash,
                                 sha1_hash const& obfuscated_info_hash, aux::udp_endpoint const& ep);

    QUILLON_DEFINE_ALERT(alert_number::dht_outgoing_get_peers, 0, alert_category::dht);

    sha1_hash info_hash;
    sha1_hash obfuscated_info_hash;
    aux::udp_endpoint endpoint;
    aux::udp_endpoint ip;
};

// The peers a lookup the host started found, kept in the arena.
class dht_get_peers_reply_alert final : public alert
{
public:
    dht_get_peers_reply_alert(alert_string_arena& arena, sha1_hash const& info_hash,
                              std::span<aux::tcp_endpoint const> peers);

    QUILLON_DEFINE_ALERT(alert_number::dht_get_peers_reply, 0, alert_category::dht_operation);

    int num_peers() const noexcept { return m_peers.size(); }
    // The IPv4 peers first, then the IPv6 ones, each family in the order delivered.
    std::vector<aux::tcp_endpoint> peers() const;

    sha1_hash info_hash;

private:
    std::reference_wrapper<alert_string_arena const> m_arena;
    aux::packed_list m_peers;
};

// The nodes the DHT node with a given id holds as live, kept in the arena.
class dht_live_nodes_alert final : public alert
{
public:
    dht_live_nodes_alert(alert_string_arena& arena, sha1_hash const& node_id, std::span<aux::dht_node const> nodes);

    QUILLON_DEFINE_ALERT(alert_number::dht_live_nodes, 0, alert_category::dht);

    int num_nodes() const noexcept { return m_nodes.size(); }
    // The IPv4 nodes first, then the IPv6 ones.
    std::vector<aux::dht_node> nodes() const;

    sha1_hash node_id;

private:
    std::reference_wrapper<alert_string_arena const> m_arena;
    aux::packed_list m_nodes;
};

// A node's answer to a sample_infohashes request; samples and nodes kept in the arena.
class dht_sample_infohashes_alert final : public alert
{
public:
    dht_sample_infohashes_alert(alert_string_arena& arena, sha1_hash const& node_id, aux::udp_endpoint const& endpoint,
                                time_duration interval, int num_infohashes, std::span<sha1_hash const> samples,
                                std::span<aux::dht_node const> nodes);

    QUILLON_DEFINE_ALERT(alert_number::dht_sample_infohashes, 0, alert_category::dht_operation);

    int num_samples() const noexcept { return m_num_samples; }
    std::vector<sha1_hash> samples() const;
    int num_nodes() const noexcept { return m_nodes.size(); }
    // The IPv4 nodes first, then the IPv6 ones.
    std::vector<aux::dht_node> nodes() const;

    sha1_hash node_id;
    aux::udp_endpoint endpoint;
    // How long the node asks to be left alone before the next request.
    time_duration interval;
    // How many info-hashes the node says it stores.
    int num_infohashes;

private:
    std::reference_wrapper<alert_string_arena const> m_arena;
    // When the arena refuses the samples, the nodes are not stored either.
    std::int32_t m_num_samples;
    std::int32_t m_samples_offset = -1;
    aux::packed_list m_nodes;
};

} // namespace quillon
