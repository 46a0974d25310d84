// What the DHT reports of one node: its running lookups and the buckets of its routing table.
#pragma once

#include "quillon/sha1_hash.hpp"

namespace quillon {

struct dht_lookup
{
    // The kind of lookup, a static text.
    char const* type = nullptr;
    int outstanding_requests = 0;
    int timeouts = 0;
    int responses = 0;
    int branch_factor = 0;
    int nodes_left = 0;
    int last_sent = 0;
    int first_timeout = 0;
    sha1_hash target;
};

struct dht_bucket_status
{
    int num_nodes = 0;
    int num_replacements = 0;
    // Always 0.
    int last_active = 0;
};

} // namespace quillon
