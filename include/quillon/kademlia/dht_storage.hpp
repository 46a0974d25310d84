// The DHT's store of peers, items and info-hash samples, and the constructor of the default
// in-memory store.
#pragma once

#include "quillon/address.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/kademlia/node_id.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quillon {

class entry;
class settings_interface;

namespace dht {

// What the store holds, for the session's gauges.
struct dht_storage_counters
{
    std::int32_t torrents = 0;
    std::int32_t peers = 0;
    std::int32_t immutable_data = 0;
    std::int32_t mutable_data = 0;
};

// One store serves every DHT node of a session; the host may supply its own. It runs on the
// network thread. The request handlers have checked every argument before a call.
class dht_storage_interface
{
public:
    virtual std::size_t num_torrents() const = 0;
    virtual std::size_t num_peers() const = 0;

    // The ids of all local nodes: items far from every one of them are evicted first.
    virtual void update_node_ids(std::vector<node_id> const& ids) = 0;

    // Writes "values" (or, for a scrape, "BFsd" and "BFpe") and "n" into reply. True when an
    // announce from the requester could not be stored, so that no write token should be handed out.
    virtual bool get_peers(sha1_hash const& info_hash, bool noseed, bool scrape, address const& requester,
                           entry& reply) const = 0;
    virtual void announce_peer(sha1_hash const& info_hash, boost::asio::ip::tcp::endpoint const& endpoint,
                               std::string_view name, bool seed) = 0;

    // Writes "v" when the item is stored.
    virtual bool get_immutable_item(sha1_hash const& target, entry& reply) const = 0;
    virtual void put_immutable_item(sha1_hash const& target, std::span<char const> value, address const& source) = 0;

    virtual bool get_mutable_item_seq(sha1_hash const& target, sequence_number& seq) const = 0;
    // Writes "seq", and "v", "sig" and "k" when force_fill is set or the requester's seq is older.
    virtual bool get_mutable_item(sha1_hash const& target, sequence_number seq, bool force_fill,
                                  entry& reply) const = 0;
    virtual void put_mutable_item(sha1_hash const& target, std::span<char const> value, signature const& sig,
                                  sequence_number seq, public_key const& key, std::span<char const> salt,
                                  address const& source) = 0;

    // Writes "interval", "num" and "samples"; returns the number of samples.
    virtual int get_infohashes_sample(entry& reply) = 0;

    // Drops expired peers and items.
    virtual void tick() = 0;

    virtual dht_storage_counters counters() const = 0;

    virtual ~dht_storage_interface() = default;
};

// Called with the session's settings, which outlive the store.
using dht_storage_constructor_type =
    std::function<std::unique_ptr<dht_storage_interface>(settings_interface const& settings)>;

// The engine's own store, bounded by the DHT settings it reads through the reference.
std::unique_ptr<dht_storage_interface> dht_default_storage_constructor(settings_interface const& settings);

} // namespace dht
} // namespace quillon
