// The fields of the legacy DHT settings record as data, and how saved values map onto settings.
#pragma once

#include "quillon/kademlia/dht_settings.hpp"
#include "quillon/settings_pack.hpp"

#include <array>
#include <string_view>
#include <variant>

namespace quillon::aux {

struct dht_settings_field
{
    // The key in the saved state.
    std::string_view name;
    std::variant<int dht::dht_settings::*, bool dht::dht_settings::*> member;
    // The setting that carries the same value in a settings pack.
    int setting;
    bool saved;
};

// In the record's field order.
inline constexpr std::array<dht_settings_field, 21> dht_settings_fields{{
    {"max_peers_reply", &dht::dht_settings::max_peers_reply, settings_pack::dht_max_peers_reply, true},
    {"search_branching", &dht::dht_settings::search_branching, settings_pack::dht_search_branching, true},
    {"max_fail_count", &dht::dht_settings::max_fail_count, settings_pack::dht_max_fail_count, true},
    {"max_torrents", &dht::dht_settings::max_torrents, settings_pack::dht_max_torrents, true},
    {"max_dht_items", &dht::dht_settings::max_dht_items, settings_pack::dht_max_dht_items, true},
    {"max_peers", &dht::dht_settings::max_peers, settings_pack::dht_max_peers, true},
    {"max_torrent_search_reply", &dht::dht_settings::max_torrent_search_reply,
     settings_pack::dht_max_torrent_search_reply, true},
    {"restrict_routing_ips", &dht::dht_settings::restrict_routing_ips, settings_pack::dht_restrict_routing_ips, true},
    {"restrict_search_ips", &dht::dht_settings::restrict_search_ips, settings_pack::dht_restrict_search_ips, true},
    {"extended_routing_table", &dht::dht_settings::extended_routing_table, settings_pack::dht_extended_routing_table,
     true},
    {"aggressive_lookups", &dht::dht_settings::aggressive_lookups, settings_pack::dht_aggressive_lookups, true},
    {"privacy_lookups", &dht::dht_settings::privacy_lookups, settings_pack::dht_privacy_lookups, true},
    {"enforce_node_id", &dht::dht_settings::enforce_node_id, settings_pack::dht_enforce_node_id, true},
    {"ignore_dark_internet", &dht::dht_settings::ignore_dark_internet, settings_pack::dht_ignore_dark_internet, true},
    {"block_timeout", &dht::dht_settings::block_timeout, settings_pack::dht_block_timeout, true},
    {"block_ratelimit", &dht::dht_settings::block_ratelimit, settings_pack::dht_block_ratelimit, true},
    {"read_only", &dht::dht_settings::read_only, settings_pack::dht_read_only, true},
    {"item_lifetime", &dht::dht_settings::item_lifetime, settings_pack::dht_item_lifetime, true},
    {"upload_rate_limit", &dht::dht_settings::upload_rate_limit, settings_pack::dht_upload_rate_limit, false},
    {"sample_infohashes_interval", &dht::dht_settings::sample_infohashes_interval,
     settings_pack::dht_sample_infohashes_interval, false},
    {"max_infohashes_sample_count", &dht::dht_settings::max_infohashes_sample_count,
     settings_pack::dht_max_infohashes_sample_count, false},
}};

// Sets the matching setting for each saved field the dictionary holds as an integer: integer
// settings take the value's low 32 bits, booleans are true for any value but 0.
void load_legacy_dht_settings(settings_pack& pack, bdecode_node const& dict);

} // namespace quillon::aux
