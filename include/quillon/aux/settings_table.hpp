// The settings table: every setting's name, default and update action, in id order.
#pragma once

#include "quillon/aux/settings_update_interface.hpp"

#include <span>
#include <string>

namespace quillon::aux {

// One row per setting: X(name, default, update action or no_action). A row's position in its
// list is the setting's index; its id is the type base plus that index. Everything else about
// settings (ids, names, lookups, defaults, actions) is derived from these lists.

// dht_bootstrap_nodes and webtorrent_stun_server name well-known public services; nothing
// contacts them unless the DHT or a WebRTC transport is started.
#define QUILLON_STRING_SETTINGS(X)                                                                                     \
    X(user_agent, "quillon/2.1.2.0", update_user_agent)                                                                \
    X(announce_ip, "", no_action)                                                                                      \
    X(mmap_cache, "", no_action)                                                                                       \
    X(handshake_client_version, "", no_action)                                                                         \
    X(outgoing_interfaces, "", update_outgoing_interfaces)                                                             \
    X(listen_interfaces, "0.0.0.0:6881,[::]:6881", update_listen_interfaces)                                           \
    X(proxy_hostname, "", update_proxy)                                                                                \
    X(proxy_username, "", update_proxy)                                                                                \
    X(proxy_password, "", update_proxy)                                                                                \
    X(i2p_hostname, "", update_i2p_bridge)                                                                             \
    X(peer_fingerprint, "-QZ2120-", no_action)                                                                         \
    X(dht_bootstrap_nodes, "router.bittorrent.com:6881", update_dht_bootstrap_nodes)                                   \
    X(natpmp_gateway, "", no_action)                                                                                   \
    X(webtorrent_stun_server, "stun.l.google.com:19302", no_action)

// Order is part of the data here. tracker_completion_timeout is index 0 and piece_timeout, the
// fifth row, is index 4, so its id is int_type_base + 4. A row inserted or removed higher up
// shifts the id of every row below it, which breaks ids kept outside the program, while a row
// added at the end shifts none. The list is one logical line: every row but the last ends in a
// backslash, and a // comment inside it would swallow the rows after it, because lines are joined
// before comments are removed.
#define QUILLON_INT_SETTINGS(X)                                                                                        \
    X(tracker_completion_timeout, 30, no_action)                                                                       \
    X(tracker_receive_timeout, 10, no_action)                                                                          \
    X(stop_tracker_timeout, 5, no_action)                                                                              \
    X(tracker_maximum_response_length, 1048576, no_action)                                                             \
    X(piece_timeout, 20, no_action)                                                                                    \
    X(request_timeout, 60, no_action)                                                                                  \
    X(request_queue_time, 3, no_action)                                                                                \
    X(max_allowed_in_request_queue, 2000, no_action)                                                                   \
    X(max_out_request_queue, 500, no_action)                                                                           \
    X(whole_pieces_threshold, 20, no_action)                                                                           \
    X(peer_timeout, 120, no_action)                                                                                    \
    X(urlseed_timeout, 20, no_action)                                                                                  \
    X(urlseed_pipeline_size, 5, no_action)                                                                             \
    X(urlseed_wait_retry, 30, no_action)                                                                               \
    X(file_pool_size, 40, no_action)                                                                                   \
    X(max_failcount, 3, update_max_failcount)                                                                          \
    X(min_reconnect_time, 60, no_action)                                                                               \
    X(peer_connect_timeout, 15, no_action)                                                                             \
    X(connection_speed, 30, update_connection_speed)                                                                   \
    X(inactivity_timeout, 600, no_action)                                                                              \
    X(unchoke_interval, 15, no_action)                                                                                 \
    X(optimistic_unchoke_interval, 30, no_action)                                                                      \
    X(num_want, 200, no_action)                                                                                        \
    X(initial_picker_threshold, 4, no_action)                                                                          \
    X(allowed_fast_set_size, 5, no_action)                                                                             \
    X(suggest_mode, 0, no_action)                                                                                      \
    X(max_queued_disk_bytes, 104857600, no_action)                                                                     \
    X(handshake_timeout, 10, no_action)                                                                                \
    X(send_buffer_low_watermark, 10240, no_action)                                                                     \
    X(send_buffer_watermark, 512000, no_action)                                                                        \
    X(send_buffer_watermark_factor, 50, no_action)                                                                     \
    X(choking_algorithm, 0, no_action)                                                                                 \
    X(seed_choking_algorithm, 0, no_action)                                                                            \
    X(cache_size, 2048, no_action)                                                                                     \
    X(cache_buffer_chunk_size, 0, no_action)                                                                           \
    X(cache_expiry, 300, no_action)                                                                                    \
    X(disk_io_write_mode, 3, no_action)                                                                                \
    X(disk_io_read_mode, 0, no_action)                                                                                 \
    X(outgoing_port, 0, no_action)                                                                                     \
    X(num_outgoing_ports, 0, no_action)                                                                                \
    X(peer_dscp, 1, update_peer_dscp)                                                                                  \
    X(active_downloads, 3, trigger_auto_manage)                                                                        \
    X(active_seeds, 5, trigger_auto_manage)                                                                            \
    X(active_checking, 1, trigger_auto_manage)                                                                         \
    X(active_dht_limit, 88, no_action)                                                                                 \
    X(active_tracker_limit, 1600, no_action)                                                                           \
    X(active_lsd_limit, 60, no_action)                                                                                 \
    X(active_limit, 500, trigger_auto_manage)                                                                          \
    X(active_loaded_limit, 0, trigger_auto_manage)                                                                     \
    X(auto_manage_interval, 30, no_action)                                                                             \
    X(seed_time_limit, 86400, no_action)                                                                               \
    X(auto_scrape_interval, 1800, no_action)                                                                           \
    X(auto_scrape_min_interval, 300, no_action)                                                                        \
    X(max_peerlist_size, 3000, no_action)                                                                              \
    X(max_paused_peerlist_size, 1000, no_action)                                                                       \
    X(min_announce_interval, 300, no_action)                                                                           \
    X(auto_manage_startup, 60, no_action)                                                                              \
    X(seeding_piece_quota, 20, no_action)                                                                              \
    X(max_rejects, 50, no_action)                                                                                      \
    X(recv_socket_buffer_size, 0, update_socket_buffer_size)                                                           \
    X(send_socket_buffer_size, 0, update_socket_buffer_size)                                                           \
    X(max_peer_recv_buffer_size, 2097152, no_action)                                                                   \
    X(file_checks_delay_per_block, 0, no_action)                                                                       \
    X(read_cache_line_size, 32, no_action)                                                                             \
    X(write_cache_line_size, 16, no_action)                                                                            \
    X(optimistic_disk_retry, 600, no_action)                                                                           \
    X(max_suggest_pieces, 16, no_action)                                                                               \
    X(local_service_announce_interval, 300, no_action)                                                                 \
    X(dht_announce_interval, 900, update_dht_announce_interval)                                                        \
    X(udp_tracker_token_expiry, 60, no_action)                                                                         \
    X(default_cache_min_age, 1, no_action)                                                                             \
    X(num_optimistic_unchoke_slots, 0, no_action)                                                                      \
    X(default_est_reciprocation_rate, 16000, no_action)                                                                \
    X(increase_est_reciprocation_rate, 20, no_action)                                                                  \
    X(decrease_est_reciprocation_rate, 3, no_action)                                                                   \
    X(max_pex_peers, 50, no_action)                                                                                    \
    X(tick_interval, 500, no_action)                                                                                   \
    X(share_mode_target, 3, no_action)                                                                                 \
    X(upload_rate_limit, 0, update_upload_rate_limit)                                                                  \
    X(download_rate_limit, 0, update_download_rate_limit)                                                              \
    X(local_upload_rate_limit, 0, update_local_upload_rate_limit)                                                      \
    X(local_download_rate_limit, 0, update_local_download_rate_limit)                                                  \
    X(dht_upload_rate_limit, 8000, update_dht_upload_rate_limit)                                                       \
    X(unchoke_slots_limit, 8, update_unchoke_slots_limit)                                                              \
    X(half_open_limit, 0, no_action)                                                                                   \
    X(connections_limit, 200, update_connections_limit)                                                                \
    X(connections_slack, 10, no_action)                                                                                \
    X(utp_target_delay, 100, no_action)                                                                                \
    X(utp_gain_factor, 3000, no_action)                                                                                \
    X(utp_min_timeout, 500, no_action)                                                                                 \
    X(utp_syn_resends, 2, no_action)                                                                                   \
    X(utp_fin_resends, 2, no_action)                                                                                   \
    X(utp_num_resends, 3, no_action)                                                                                   \
    X(utp_connect_timeout, 3000, no_action)                                                                            \
    X(utp_delayed_ack, 0, no_action)                                                                                   \
    X(utp_loss_multiplier, 50, no_action)                                                                              \
    X(mixed_mode_algorithm, 1, no_action)                                                                              \
    X(listen_queue_size, 5, no_action)                                                                                 \
    X(torrent_connect_boost, 30, no_action)                                                                            \
    X(alert_queue_size, 2000, update_alert_queue_size)                                                                 \
    X(max_metadata_size, 31457280, no_action)                                                                          \
    X(hashing_threads, 1, update_disk_threads)                                                                         \
    X(checking_mem_usage, 256, no_action)                                                                              \
    X(predictive_piece_announce, 0, no_action)                                                                         \
    X(aio_threads, 10, update_disk_threads)                                                                            \
    X(aio_max, 300, no_action)                                                                                         \
    X(network_threads, 0, no_action)                                                                                   \
    X(ssl_listen, 0, update_ssl_listen)                                                                                \
    X(tracker_backoff, 250, no_action)                                                                                 \
    X(share_ratio_limit, 200, no_action)                                                                               \
    X(seed_time_ratio_limit, 700, no_action)                                                                           \
    X(peer_turnover, 4, no_action)                                                                                     \
    X(peer_turnover_cutoff, 90, no_action)                                                                             \
    X(peer_turnover_interval, 300, no_action)                                                                          \
    X(connect_seed_every_n_download, 10, no_action)                                                                    \
    X(max_http_recv_buffer_size, 835584, no_action)                                                                    \
    X(max_retry_port_bind, 10, no_action)                                                                              \
    X(alert_mask, 1, update_alert_mask)                                                                                \
    X(out_enc_policy, 1, no_action)                                                                                    \
    X(in_enc_policy, 1, no_action)                                                                                     \
    X(allowed_enc_level, 3, no_action)                                                                                 \
    X(inactive_down_rate, 2048, no_action)                                                                             \
    X(inactive_up_rate, 2048, no_action)                                                                               \
    X(proxy_type, 0, update_proxy)                                                                                     \
    X(proxy_port, 0, update_proxy)                                                                                     \
    X(i2p_port, 0, update_i2p_bridge)                                                                                  \
    X(cache_size_volatile, 256, no_action)                                                                             \
    X(urlseed_max_request_bytes, 16777216, no_action)                                                                  \
    X(web_seed_name_lookup_retry, 1800, no_action)                                                                     \
    X(close_file_interval, 240, no_action)                                                                             \
    X(utp_cwnd_reduce_timer, 100, no_action)                                                                           \
    X(max_web_seed_connections, 3, no_action)                                                                          \
    X(resolver_cache_timeout, 1200, update_resolver_cache_timeout)                                                     \
    X(send_not_sent_low_watermark, 16384, no_action)                                                                   \
    X(rate_choker_initial_threshold, 1024, no_action)                                                                  \
    X(upnp_lease_duration, 3600, no_action)                                                                            \
    X(max_concurrent_http_announces, 50, no_action)                                                                    \
    X(dht_max_peers_reply, 100, no_action)                                                                             \
    X(dht_search_branching, 5, no_action)                                                                              \
    X(dht_max_fail_count, 20, no_action)                                                                               \
    X(dht_max_torrents, 2000, no_action)                                                                               \
    X(dht_max_dht_items, 700, no_action)                                                                               \
    X(dht_max_peers, 500, no_action)                                                                                   \
    X(dht_max_torrent_search_reply, 20, no_action)                                                                     \
    X(dht_block_timeout, 300, no_action)                                                                               \
    X(dht_block_ratelimit, 5, no_action)                                                                               \
    X(dht_item_lifetime, 0, no_action)                                                                                 \
    X(dht_sample_infohashes_interval, 21600, no_action)                                                                \
    X(dht_max_infohashes_sample_count, 20, no_action)                                                                  \
    X(max_piece_count, 2097152, no_action)                                                                             \
    X(metadata_token_limit, 2500000, no_action)                                                                        \
    X(disk_write_mode, 1, no_action)                                                                                   \
    X(mmap_file_size_cutoff, 40, no_action)                                                                            \
    X(i2p_inbound_quantity, 3, no_action)                                                                              \
    X(i2p_outbound_quantity, 3, no_action)                                                                             \
    X(i2p_inbound_length, 3, no_action)                                                                                \
    X(i2p_outbound_length, 3, no_action)                                                                               \
    X(announce_port, 0, no_action)                                                                                     \
    X(i2p_inbound_length_variance, 0, no_action)                                                                       \
    X(i2p_outbound_length_variance, 0, no_action)                                                                      \
    X(natpmp_lease_duration, 3600, no_action)                                                                          \
    X(min_websocket_announce_interval, 60, no_action)                                                                  \
    X(webtorrent_connection_timeout, 120, no_action)                                                                   \
    X(max_webtorrent_offers, 10, no_action)

// A row's position also picks its bit in the store. enable_upnp is index 59, so it is bit 59 of
// word 0; prefer_rc4, index 63, takes the last bit of that word, and proxy_hostnames, index 64,
// starts word 1 at bit 0. The 88 rows need (88 + 63) / 64 = 2 words. Order also decides when
// actions run: a pack that changes both enable_upnp and enable_dht runs update_upnp before
// update_dht, and both come after the actions of changed strings and integers, unless an earlier
// changed setting shares the action.
#define QUILLON_BOOL_SETTINGS(X)                                                                                       \
    X(allow_multiple_connections_per_ip, false, no_action)                                                             \
    X(ignore_limits_on_local_network, true, update_ignore_limits_on_local_network)                                     \
    X(send_redundant_have, true, no_action)                                                                            \
    X(lazy_bitfields, false, no_action)                                                                                \
    X(use_dht_as_fallback, false, no_action)                                                                           \
    X(upnp_ignore_nonrouters, false, no_action)                                                                        \
    X(use_parole_mode, true, no_action)                                                                                \
    X(use_read_cache, true, no_action)                                                                                 \
    X(use_write_cache, true, no_action)                                                                                \
    X(dont_flush_write_cache, false, no_action)                                                                        \
    X(coalesce_reads, false, no_action)                                                                                \
    X(coalesce_writes, false, no_action)                                                                               \
    X(auto_manage_prefer_seeds, false, no_action)                                                                      \
    X(dont_count_slow_torrents, true, update_dont_count_slow_torrents)                                                 \
    X(close_redundant_connections, true, no_action)                                                                    \
    X(prioritize_partial_pieces, false, no_action)                                                                     \
    X(rate_limit_ip_overhead, true, no_action)                                                                         \
    X(announce_to_all_trackers, false, no_action)                                                                      \
    X(announce_to_all_tiers, false, no_action)                                                                         \
    X(prefer_udp_trackers, true, no_action)                                                                            \
    X(strict_super_seeding, false, no_action)                                                                          \
    X(lock_disk_cache, false, no_action)                                                                               \
    X(disable_hash_checks, false, no_action)                                                                           \
    X(allow_i2p_mixed, false, no_action)                                                                               \
    X(low_prio_disk, true, no_action)                                                                                  \
    X(volatile_read_cache, false, no_action)                                                                           \
    X(guided_read_cache, false, no_action)                                                                             \
    X(no_atime_storage, true, no_action)                                                                               \
    X(incoming_starts_queued_torrents, false, no_action)                                                               \
    X(report_true_downloaded, false, no_action)                                                                        \
    X(strict_end_game_mode, true, no_action)                                                                           \
    X(broadcast_lsd, true, no_action)                                                                                  \
    X(enable_outgoing_utp, true, no_action)                                                                            \
    X(enable_incoming_utp, true, no_action)                                                                            \
    X(enable_outgoing_tcp, true, no_action)                                                                            \
    X(enable_incoming_tcp, true, no_action)                                                                            \
    X(ignore_resume_timestamps, false, no_action)                                                                      \
    X(no_recheck_incomplete_resume, false, no_action)                                                                  \
    X(anonymous_mode, false, no_action)                                                                                \
    X(report_web_seed_downloads, true, update_report_web_seed_downloads)                                               \
    X(rate_limit_utp, true, update_rate_limit_utp)                                                                     \
    X(announce_double_nat, false, no_action)                                                                           \
    X(seeding_outgoing_connections, true, no_action)                                                                   \
    X(no_connect_privileged_ports, false, update_no_connect_privileged_ports)                                          \
    X(smooth_connects, true, no_action)                                                                                \
    X(always_send_user_agent, false, no_action)                                                                        \
    X(apply_ip_filter_to_trackers, true, no_action)                                                                    \
    X(use_disk_read_ahead, true, no_action)                                                                            \
    X(lock_files, false, no_action)                                                                                    \
    X(contiguous_recv_buffer, true, no_action)                                                                         \
    X(ban_web_seeds, true, no_action)                                                                                  \
    X(allow_partial_disk_writes, true, no_action)                                                                      \
    X(force_proxy, false, no_action)                                                                                   \
    X(support_share_mode, true, no_action)                                                                             \
    X(support_merkle_torrents, false, no_action)                                                                       \
    X(report_redundant_bytes, true, no_action)                                                                         \
    X(listen_system_port_fallback, true, no_action)                                                                    \
    X(use_disk_cache_pool, false, no_action)                                                                           \
    X(announce_crypto_support, true, no_action)                                                                        \
    X(enable_upnp, true, update_upnp)                                                                                  \
    X(enable_natpmp, true, update_natpmp)                                                                              \
    X(enable_lsd, true, update_lsd)                                                                                    \
    X(enable_dht, true, update_dht)                                                                                    \
    X(prefer_rc4, false, no_action)                                                                                    \
    X(proxy_hostnames, true, no_action)                                                                                \
    X(proxy_peer_connections, true, no_action)                                                                         \
    X(auto_sequential, true, update_auto_sequential)                                                                   \
    X(proxy_tracker_connections, true, no_action)                                                                      \
    X(enable_ip_notifier, true, start_ip_notifier)                                                                     \
    X(dht_prefer_verified_node_ids, true, no_action)                                                                   \
    X(dht_restrict_routing_ips, true, no_action)                                                                       \
    X(dht_restrict_search_ips, true, no_action)                                                                        \
    X(dht_extended_routing_table, true, no_action)                                                                     \
    X(dht_aggressive_lookups, true, no_action)                                                                         \
    X(dht_privacy_lookups, false, no_action)                                                                           \
    X(dht_enforce_node_id, false, no_action)                                                                           \
    X(dht_ignore_dark_internet, true, no_action)                                                                       \
    X(dht_read_only, false, no_action)                                                                                 \
    X(piece_extent_affinity, false, no_action)                                                                         \
    X(validate_https_trackers, true, update_validate_https_trackers)                                                   \
    X(ssrf_mitigation, true, no_action)                                                                                \
    X(allow_idna, false, no_action)                                                                                    \
    X(enable_set_file_valid_data, false, no_action)                                                                    \
    X(socks5_udp_send_local_ep, false, no_action)                                                                      \
    X(proxy_send_host_in_connect, false, no_action)                                                                    \
    X(disk_disable_copy_on_write, false, no_action)                                                                    \
    X(allow_multiple_connections_per_pid, false, no_action)                                                            \
    X(apply_filter_to_dht, true, no_action)
// One shape serves all three types, so the walk in for_each_row is written once and Value alone
// differs. The row holds no id: for_each_row works it out as type_base plus the position, so a
// table must keep the order of its list with no gaps, or a value would be filed under a
// neighbour's id. The members stand as name, action, default, while the lists give name, default,
// action; code that fills a row by position has to swap the last two.
template <class Value>
struct setting_row
{
    // A bare pointer that the row does not own: copying a row copies the pointer and not the text,
    // so the characters must outlive every copy. A string literal meets this, since it lasts as
    // long as the program. Lookups by name have to compare the characters, because two equal names
    // may sit at different addresses.
    char const* name;
    // Test for null before calling, since most rows name no_action. Several rows may share one
    // action: proxy_hostname, proxy_username and proxy_password in the string list and proxy_type
    // and proxy_port in the integer list all name update_proxy. A pack that changes all five runs
    // it once, at the place of proxy_hostname, with the new type and port already stored.
    // run_all_setting_updates goes row by row instead and runs it five times, so an action must
    // bear being repeated with nothing changed in between.
    update_action action; // null when the setting has none
    // How the store uses this depends on the type. An integer is held in an array slot and a
    // boolean as one bit, but for a string the store keeps a pointer to this very object until the
    // setting is first written. get_str can therefore hand out a reference into the table, so a
    // string row must not be moved, changed or destroyed while a store or such a reference is in
    // use. Keeping the default in place also spares each new store a copy of every string.
    Value default_value;
};

// The three tables, complete before first use and never written afterwards.
std::span<setting_row<std::string> const> string_setting_rows();
// The span is a view and owns nothing, so the rows behind it need static storage; a table local to
// the call would leave the caller with dangling rows. Element i belongs to id int_type_base + i.
// Its size has to equal num_int_settings, because setting_index checks ids against that count and
// the store's integer array has that length: with one row more, a walk that copies defaults by
// index would write past the array, and with one fewer, the last valid id would have no row to
// read.
std::span<setting_row<int> const> int_setting_rows();
// Rows hold a plain bool each; the packing into 64-bit words exists in the store alone, so code
// that goes from a row to the store must convert the position. auto_sequential is index 66: 66 /
// 64 gives word 1 and 66 % 64 gives bit 2. The store's words start at zero, which reads as false,
// so a row whose default is true, as this one's is, takes effect once its bit has been set. Since
// the rows do not change after they are built, threads may read them together without the settings
// mutex.
std::span<setting_row<bool> const> bool_setting_rows();

} // namespace quillon::aux
