// The alert attributes the binding computes rather than reads from one engine field, and the
// deprecated members that warn before they read.
#pragma once

#include "alert_registration.hpp"

#include "quillon/alert_types.hpp"

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/object.hpp>

namespace quillon::python {

// (address, port), the 32 bytes of a peer key as bytes, or None.
boost::python::object peer_endpoint(peer_alert const& a);

// The first `size` bytes of the piece; empty when the read failed.
boost::python::object read_piece_buffer(read_piece_alert const& a);
boost::python::object dht_packet(dht_pkt_alert const& a);
template <typename T>
boost::python::object salt_bytes(T const& a);

boost::python::list status_list(state_update_alert const& a);
// One int per stats_channel.
boost::python::list transferred_list(stats_alert const& a);
// 128 bools, one per alert type number.
boost::python::list dropped_alert_list(alerts_dropped_alert const& a);
// Metric name to value, in the order of session_stats_metrics().
boost::python::dict session_stats_values(session_stats_alert const& a);
boost::python::list dht_active_requests(dht_stats_alert const& a);
boost::python::list dht_routing_table(dht_stats_alert const& a);
// {"nid": sha1_hash, "endpoint": (address, port)} per node.
template <typename T>
boost::python::list node_list(T const& a);
// (piece, block) per picked block.
boost::python::list picked_blocks(picker_log_alert const& a);
// The forms of the synchronous torrent_handle calls that answer the same question.
boost::python::list listed_peers(peer_info_alert const& a);
boost::python::list listed_download_queue(piece_info_alert const& a);
boost::python::list listed_trackers(tracker_list_alert const& a);
boost::python::list listed_file_progress(file_progress_alert const& a);

// The enumerations the engine keeps as other types.
int blocked_reason(peer_blocked_alert const& a);
int anonymous_mode_kind(anonymous_mode_alert const& a);
listen_failed_socket_type_t failed_sock_type(listen_failed_alert const& a);

// Warn "msg() is deprecated" / "resume_data is deprecated" first, and read only when the warning
// did not raise: the warning may run Python code, so the alert is checked after it.
template <typename T>
boost::python::object deprecated_log_message(boost::python::object const& self);
boost::python::object deprecated_resume_data(boost::python::object const& self);

} // namespace quillon::python
