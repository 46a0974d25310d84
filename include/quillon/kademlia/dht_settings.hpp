// The legacy record of DHT tuning values and its bencoded form in the session state.
#pragma once

#include "quillon/entry.hpp"

namespace quillon {

class bdecode_node;

namespace dht {

// Each field has a setting of the same name with a "dht_" prefix that carries the same value in
// the settings pack; a session copies the fields that differ from their defaults into its pack.
struct dht_settings
{
    int max_peers_reply = 100;
    int search_branching = 5;
    int max_fail_count = 20;
    int max_torrents = 2000;
    int max_dht_items = 700;
    int max_peers = 500;
    int max_torrent_search_reply = 20;
    bool restrict_routing_ips = true;
    bool restrict_search_ips = true;
    bool extended_routing_table = true;
    bool aggressive_lookups = true;
    bool privacy_lookups = false;
    bool enforce_node_id = false;
    bool ignore_dark_internet = true;
    int block_timeout = 300;
    int block_ratelimit = 5;
    bool read_only = false;
    int item_lifetime = 0;
    // The last three are never saved: a record read back holds their defaults.
    int upload_rate_limit = 8000;
    int sample_infohashes_interval = 21600;
    int max_infohashes_sample_count = 20;

    bool operator==(dht_settings const&) const = default;
};

// Missing keys, keys with a non-integer value and unknown keys leave the defaults; booleans are
// true for any value but 0.
dht_settings read_dht_settings(bdecode_node const& e);

// A dictionary of the 18 saved fields, each an integer (booleans as 1 or 0).
entry save_dht_settings(dht_settings const& s);

} // namespace dht
} // namespace quillon
