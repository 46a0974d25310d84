// The engine's in-memory DHT store, bounded by the DHT settings.
#pragma once

#include "quillon/aux/bloom_filter.hpp"
#include "quillon/kademlia/dht_clock.hpp"
#include "quillon/kademlia/dht_storage.hpp"

#include <map>
#include <string>
#include <vector>

namespace quillon::dht {

// Keeps three separate ordered maps, for torrents with their peers, immutable items and mutable
// items, beside one stored sample of info-hashes. The lookups are const and write their answer
// into the caller's entry or sequence number, while announces, puts, ticks and sampling may change
// the store. The class holds no lock of its own, so calls that may overlap have to be serialised
// by the caller. Settings are held by reference and must outlive the store.
class dht_default_storage final : public dht_storage_interface
{
public:
    // The settings are read on every use, so limits follow a change at once; now is the clock,
    // which tests move themselves.
    explicit dht_default_storage(settings_interface const& settings, clock_function now = &clock_type::now);

    std::size_t num_torrents() const override;
    std::size_t num_peers() const override;
    void update_node_ids(std::vector<node_id> const& ids) override;

    bool get_peers(sha1_hash const& info_hash, bool noseed, bool scrape, address const& requester,
                   entry& reply) const override;
    void announce_peer(sha1_hash const& info_hash, boost::asio::ip::tcp::endpoint const& endpoint,
                       std::string_view name, bool seed) override;

    bool get_immutable_item(sha1_hash const& target, entry& reply) const override;
    void put_immutable_item(sha1_hash const& target, std::span<char const> value, address const& source) override;

    bool get_mutable_item_seq(sha1_hash const& target, sequence_number& seq) const override;
    bool get_mutable_item(sha1_hash const& target, sequence_number seq, bool force_fill, entry& reply) const override;
    void put_mutable_item(sha1_hash const& target, std::span<char const> value, signature const& sig,
                          sequence_number seq, public_key const& key, std::span<char const> salt,
                          address const& source) override;

    // Not const, unlike the other lookups, because answering may replace the stored sample through
    // refresh_sample.
    int get_infohashes_sample(entry& reply) override;
    void tick() override;
    dht_storage_counters counters() const override;

private:
    struct peer_entry
    {
        time_point added;
        boost::asio::ip::tcp::endpoint addr;
        bool seed = false;
    };

    struct torrent_entry
    {
        std::string name;
        // Sorted by endpoint, for binary search.
        std::vector<peer_entry> peers4;
        std::vector<peer_entry> peers6;
    };

    struct immutable_item
    {
        std::vector<char> value;
        // The addresses that stored the item, each counted once in num_announcers.
        aux::bloom_filter<128> ips;
        time_point last_seen;
        // A Bloom filter can take a new address for a known one but never the reverse, so this
        // count may fall short of the real number of sources and does not exceed it.
        int num_announcers = 0;
    };

    // Deriving from the immutable item lets touch handle both kinds through one reference.
    struct mutable_item : immutable_item
    {
        signature sig{};
        sequence_number seq = 0;
        public_key key{};
        std::string salt;
    };

    struct infohashes_sample
    {
        std::vector<sha1_hash> samples;
        // The earliest time there is, so a sample never taken counts as older than any interval.
        // Compare created plus the interval with the present time: subtracting this value from a
        // time after the clock's epoch would overflow.
        time_point created = time_point::min();
    };

    // The count comes by reference so that it can change together with the table. Pass the count
    // that belongs to that table, as the compiler cannot tell a mismatched pair.
    template <typename Item>
    void make_room(std::map<node_id, Item>& table, std::int32_t& count);
    void touch(immutable_item& item, address const& source);
    void refresh_sample();

    settings_interface const& m_settings;
    clock_function m_now;
    dht_storage_counters m_counters;
    std::vector<node_id> m_node_ids;
    std::map<node_id, torrent_entry> m_map;
    std::map<node_id, immutable_item> m_immutable_table;
    std::map<node_id, mutable_item> m_mutable_table;
    infohashes_sample m_infohashes_sample;
};

} // namespace quillon::dht
