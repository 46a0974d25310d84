// The fields of the legacy DHT settings record as data: name, member and whether it is saved.
#pragma once

#include "quillon/kademlia/dht_settings.hpp"

#include <array>
#include <string_view>
#include <variant>

namespace quillon::aux {

struct dht_settings_field
{
    // The key in the saved state; with a "dht_" prefix, the name of the matching setting.
    std::string_view name;
    std::variant<int dht::dht_settings::*, bool dht::dht_settings::*> member;
    bool saved;
};

// In the record's field order.
inline constexpr std::array<dht_settings_field, 21> dht_settings_fields{{
    {"max_peers_reply", &dht::dht_settings::max_peers_reply, true},
    {"search_branching", &dht::dht_settings::search_branching, true},
    {"max_fail_count", &dht::dht_settings::max_fail_count, true},
    {"max_torrents", &dht::dht_settings::max_torrents, true},
    {"max_dht_items", &dht::dht_settings::max_dht_items, true},
    {"max_peers", &dht::dht_settings::max_peers, true},
    {"max_torrent_search_reply", &dht::dht_settings::max_torrent_search_reply, true},
    {"restrict_routing_ips", &dht::dht_settings::restrict_routing_ips, true},
    {"restrict_search_ips", &dht::dht_settings::restrict_search_ips, true},
    {"extended_routing_table", &dht::dht_settings::extended_routing_table, true},
    {"aggressive_lookups", &dht::dht_settings::aggressive_lookups, true},
    {"privacy_lookups", &dht::dht_settings::privacy_lookups, true},
    {"enforce_node_id", &dht::dht_settings::enforce_node_id, true},
    {"ignore_dark_internet", &dht::dht_settings::ignore_dark_internet, true},
    {"block_timeout", &dht::dht_settings::block_timeout, true},
    {"block_ratelimit", &dht::dht_settings::block_ratelimit, true},
    {"read_only", &dht::dht_settings::read_only, true},
    {"item_lifetime", &dht::dht_settings::item_lifetime, true},
    {"upload_rate_limit", &dht::dht_settings::upload_rate_limit, false},
    {"sample_infohashes_interval", &dht::dht_settings::sample_infohashes_interval, false},
    {"max_infohashes_sample_count", &dht::dht_settings::max_infohashes_sample_count, false},
}};

} // namespace quillon::aux
