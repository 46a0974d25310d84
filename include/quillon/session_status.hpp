// The legacy record of a session's transfer rates, totals and peer counts.
#pragma once

#include <cstdint>
#include <vector>

#include "quillon/dht_status.hpp"

namespace quillon {

// uTP socket states and packet totals, from the "utp." counters.
struct utp_status
{
    int num_idle = 0;
    int num_syn_sent = 0;
    int num_connected = 0;
    int num_fin_sent = 0;
    int num_close_wait = 0;

    std::int64_t packet_loss = 0;
    std::int64_t timeout = 0;
    std::int64_t packets_in = 0;
    std::int64_t packets_out = 0;
    std::int64_t fast_retransmit = 0;
    std::int64_t packet_resend = 0;
    std::int64_t samples_above_target = 0;
    std::int64_t samples_below_target = 0;
    std::int64_t payload_pkts_in = 0;
    std::int64_t payload_pkts_out = 0;
    std::int64_t invalid_pkts_in = 0;
    std::int64_t redundant_pkts_in = 0;
};

// Superseded by the statistics counters; rates are bytes per second. The DHT and tracker rates
// are always 0, and the DHT fields stay 0 and empty while no DHT runs.
struct session_status
{
    bool has_incoming_connections = false;

    int upload_rate = 0;
    int download_rate = 0;
    std::int64_t total_download = 0;
    std::int64_t total_upload = 0;

    int payload_upload_rate = 0;
    int payload_download_rate = 0;
    std::int64_t total_payload_download = 0;
    std::int64_t total_payload_upload = 0;

    int ip_overhead_upload_rate = 0;
    int ip_overhead_download_rate = 0;
    std::int64_t total_ip_overhead_download = 0;
    std::int64_t total_ip_overhead_upload = 0;

    int dht_upload_rate = 0;
    int dht_download_rate = 0;
    std::int64_t total_dht_download = 0;
    std::int64_t total_dht_upload = 0;

    int tracker_upload_rate = 0;
    int tracker_download_rate = 0;
    std::int64_t total_tracker_download = 0;
    std::int64_t total_tracker_upload = 0;

    std::int64_t total_redundant_bytes = 0;
    std::int64_t total_failed_bytes = 0;

    int num_peers = 0;
    int num_lingering_connections = 0;
    int num_unchoked = 0;
    int allowed_upload_slots = 0;

    int up_bandwidth_queue = 0;
    int down_bandwidth_queue = 0;
    int up_bandwidth_bytes_queue = 0;
    int down_bandwidth_bytes_queue = 0;

    int optimistic_unchoke_counter = 0;
    int unchoke_counter = 0;

    int num_peers_down_disk = 0;
    int num_peers_up_disk = 0;

    int dht_nodes = 0;
    int dht_node_cache = 0;
    int dht_torrents = 0;
    std::int64_t dht_global_nodes = 0;
    std::vector<dht_lookup> active_requests;
    std::vector<dht_bucket_status> dht_routing_table;
    int dht_total_allocations = 0;

    utp_status utp_stats;

    int peer_list_entries = 0;

    int torrent_count = 0;
    int paused_torrent_count = 0;
};

} // namespace quillon
