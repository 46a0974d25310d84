// The session's own alerts and log: waiting for alerts, statistics, the legacy status, session
// errors and the session log.
#include "quillon/aux/session_impl.hpp"

#include <cstdarg>

#include "quillon/aux/posted_failure.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/stats_alerts.hpp"

namespace quillon::aux {

// Posts the session's own alerts and builds its legacy status, with the stats counters as the
// shared state: post_session_stats refreshes them and posts them, while status reads them and
// refreshes none. wait_for_alert returns the address of a dummy member, so a non-null result says
// only that an alert is waiting, not which one. Failures take two paths: handler_failed posts an
// error alert and pauses, whereas on_exception and on_error log a line and call abort.
alert* session_impl::wait_for_alert(time_duration max_wait)
{
    return m_alerts.wait_for_alert(max_wait) ? &m_legacy_dummy_alert : nullptr;
}

void session_impl::post_session_stats()
{
    // The header goes out once, ahead of the first statistics alert. The flag is set before the
    // post, so a post that throws is not repeated by the next call.
    if (!m_stats_header_posted)
    {
        m_stats_header_posted = true;
        m_alerts.emplace_alert<session_stats_header_alert>();
    }
    // The disk thread and the DHT write into the shared counters, so both must run before the
    // alert at the end is built from them. Without a DHT this call leaves the DHT's counters as
    // they were.
    m_disk_thread->update_stats_counters(m_stats_counters);
    if (dht()) dht()->update_stats_counters(m_stats_counters);

    // These four are set rather than added to, because they are current queue lengths and not
    // running totals.
    m_stats_counters.set_value(counters::limiter_up_queue, m_upload_rate.queue_size());
    m_stats_counters.set_value(counters::limiter_down_queue, m_download_rate.queue_size());
    m_stats_counters.set_value(counters::limiter_up_bytes, m_upload_rate.queued_bytes());
    m_stats_counters.set_value(counters::limiter_down_bytes, m_download_rate.queued_bytes());

    m_alerts.emplace_alert<session_stats_alert>(m_stats_counters);
}

void session_impl::post_dht_stats()
{
    std::vector<dht::dht_node_status> nodes;
    if (dht()) nodes = dht()->dht_status();
    if (nodes.empty())
    {
        m_alerts.emplace_alert<dht_stats_alert>(std::vector<dht_bucket_status>(), std::vector<dht_lookup>(),
                                                sha1_hash(),
                                                boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(), 0));
        return;
    }
    // One alert per node. The tables and lookups are moved out, which is fine because the vector
    // is local and not read again.
    for (dht::dht_node_status& n : nodes)
        m_alerts.emplace_alert<dht_stats_alert>(std::move(n.table), std::move(n.requests), n.our_id, n.local_endpoint);
}

// Gathers a snapshot from the transfer statistics in m_stat, the counters and a few members.
session_status session_impl::status() const
{
    counters const& c = m_stats_counters;
    auto stat_rate = [&](stat_channel_index i) { return m_stat[i].m_rate; };
    auto stat_total = [&](stat_channel_index i) { return m_stat[i].m_total; };

    session_status s;
    s.has_incoming_connections = c[counters::has_incoming_connections] != 0;

    s.upload_rate = upload_rate();
    s.download_rate = download_rate();
    // The totals add up three channels: 1000 payload bytes, 50 protocol bytes and 40 bytes of IP
    // overhead give 1090 here, while total_payload_upload below stays at 1000.
    s.total_upload = stat_total(upload_payload) + stat_total(upload_protocol) + stat_total(upload_ip_protocol);
    s.total_download = stat_total(download_payload) + stat_total(download_protocol) + stat_total(download_ip_protocol);

    s.payload_upload_rate = stat_rate(upload_payload);
    s.payload_download_rate = stat_rate(download_payload);
    s.total_payload_upload = stat_total(upload_payload);
    s.total_payload_download = stat_total(download_payload);

    s.ip_overhead_upload_rate = stat_rate(upload_ip_protocol);
    s.ip_overhead_download_rate = stat_rate(download_ip_protocol);
    // The overhead rates above come from m_stat, but these totals come from the counters, a
    // separate tally from the IP channel added into total_upload.
    s.total_ip_overhead_download = c[counters::recv_ip_overhead_bytes];
    s.total_ip_overhead_upload = c[counters::sent_ip_overhead_bytes];

    s.total_dht_download = c[counters::dht_bytes_in];
    s.total_dht_upload = c[counters::dht_bytes_out];
    s.total_tracker_download = c[counters::recv_tracker_bytes];
    s.total_tracker_upload = c[counters::sent_tracker_bytes];
    s.total_redundant_bytes = c[counters::recv_redundant_bytes];
    s.total_failed_bytes = c[counters::recv_failed_bytes];

    s.num_peers = int(c[counters::num_peers_connected]);
    s.num_lingering_connections = int(m_undead_peers.size());
    s.num_unchoked = int(c[counters::num_peers_up_unchoked_all]);
    s.allowed_upload_slots = int(c[counters::num_unchoke_slots]);

    // post_session_stats writes these four counters from the bandwidth managers; status does not
    // ask the managers itself.
    s.up_bandwidth_queue = int(c[counters::limiter_up_queue]);
    s.down_bandwidth_queue = int(c[counters::limiter_down_queue]);
    s.up_bandwidth_bytes_queue = int(c[counters::limiter_up_bytes]);
    s.down_bandwidth_bytes_queue = int(c[counters::limiter_down_bytes]);

    s.optimistic_unchoke_counter = m_optimistic_unchoke_time_scaler;
    s.unchoke_counter = m_unchoke_time_scaler;

    s.num_peers_down_disk = int(c[counters::num_peers_down_disk]);
    s.num_peers_up_disk = int(c[counters::num_peers_up_disk]);

    utp_status& u = s.utp_stats;
    u.num_idle = int(c[counters::num_utp_idle]);
    u.num_syn_sent = int(c[counters::num_utp_syn_sent]);
    u.num_connected = int(c[counters::num_utp_connected]);
    u.num_fin_sent = int(c[counters::num_utp_fin_sent]);
    u.num_close_wait = int(c[counters::num_utp_close_wait]);
    u.packet_loss = c[counters::utp_packet_loss];
    u.timeout = c[counters::utp_timeout];
    u.packets_in = c[counters::utp_packets_in];
    u.packets_out = c[counters::utp_packets_out];
    u.fast_retransmit = c[counters::utp_fast_retransmit];
    u.packet_resend = c[counters::utp_packet_resend];
    u.samples_above_target = c[counters::utp_samples_above_target];
    u.samples_below_target = c[counters::utp_samples_below_target];
    u.payload_pkts_in = c[counters::utp_payload_pkts_in];
    u.payload_pkts_out = c[counters::utp_payload_pkts_out];
    u.invalid_pkts_in = c[counters::utp_invalid_pkts_in];
    u.redundant_pkts_in = c[counters::utp_redundant_pkts_in];

    // Torrents without a peer list add nothing. The sum builds on the value session_status starts
    // with.
    for (auto const& t : m_torrents)
        if (peer_list const* peers = t->get_peer_list()) s.peer_list_entries += peers->num_peers();

    // Torrents in error, queued or stopped count as paused, and torrent_count adds the four
    // remaining states. With 1 in error, 2 queued for download and 3 stopped, paused is 6; 1
    // checking, 4 downloading and 5 seeding bring torrent_count to 16. The sum is right only while
    // each torrent is counted in exactly one of the eight counters.
    std::int64_t const paused = c[counters::num_error_torrents] + c[counters::num_queued_download_torrents]
                                + c[counters::num_queued_seeding_torrents] + c[counters::num_stopped_torrents];
    // The DHT fills in its own fields; without one they keep their initial values.
    if (m_session_dht.dht()) m_session_dht.dht()->fill_session_status(s);
    s.paused_torrent_count = int(paused);
    s.torrent_count = int(paused + c[counters::num_checking_torrents] + c[counters::num_upload_only_torrents]
                          + c[counters::num_downloading_torrents] + c[counters::num_seeding_torrents]);
    return s;
}

void session_impl::post_session_error(std::exception_ptr e) noexcept
{
    try
    {
        post_failure<session_error_alert>(m_alerts, e);
    }
    catch (...)
    {
        // A throwing notify function or plugin must not take the network thread down.
    }
}

// Posting comes first and cannot throw, so the pause is reached even when the alert could not be
// posted.
void session_impl::handler_failed(std::exception_ptr e)
{
    post_session_error(std::move(e));
    pause();
}

bool session_impl::should_log() const { return bool(m_alerts.alert_mask() & alert_category::session_log); }

// The mask is checked before anything is formatted, so a disabled log costs little. Since the
// catch block swallows the exception, the one va_end below serves both outcomes.
void session_impl::session_log(char const* fmt, ...) const noexcept
{
    if (!should_log()) return;
    va_list args;
    va_start(args, fmt);
    try
    {
        m_alerts.emplace_alert<log_alert>(fmt, args);
    }
    catch (...)
    {
        // Logging never fails the caller.
    }
    va_end(args);
}

// session_log swallows its own failures, so a log line that cannot be posted does not keep abort
// from being called.
void session_impl::on_exception(std::exception const& e) noexcept
{
    session_log("FATAL SESSION ERROR [%s]", e.what());
    abort();
}

void session_impl::on_error(error_code const& ec) noexcept
{
    // The string returned by message() lives until the end of this statement, long enough for the
    // pointer taken from it.
    session_log("FATAL SESSION ERROR (%s : %d) [%s]", ec.category().name(), ec.value(), ec.message().c_str());
    abort();
}

} // namespace quillon::aux
