// The BitTorrent connection's second: time-outs, keep-alive, slow start, rates and the refills.
#include <algorithm>
#include <chrono>
#include <limits>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/connection_timeouts.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/extensions.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// How long a connection in end game with nothing queued waits before it picks again.
constexpr std::int64_t end_game_rerequest_ms = 5000;

// Whole seconds for the log; "never" shows as the largest int.
int seconds(time_duration d)
{
    auto const s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return int(std::min<decltype(s)>(s, std::numeric_limits<int>::max()));
}

} // namespace

void bt_peer_connection::second_tick(int tick_interval_ms)
{
    // The connection may be closed from within its own tick; this reference keeps its members
    // valid until the function returns.
    auto const keep = self_bt();
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // Charged ahead of the check below, so a connection that is already closing still pays for its
    // last headers while the torrent exists.
    if (t && m_settings.get_bool(settings_pack::rate_limit_ip_overhead)) charge_ip_overhead(*t);
    if (!t || m_disconnecting)
    {
        disconnect(errors::make_error_code(errors::torrent_aborted), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }

    std::int32_t const now = now_ms();
    // End game leaves a connection with nothing queued until a block arrives; a piece given back
    // after a failed check is only asked for again from here.
    if (m_interesting && m_endgame_mode && m_download_queue.empty() && m_request_queue.empty()
        && std::int64_t(now) - m_last_request >= end_game_rerequest_ms)
    {
        // Stamped whether or not a block is found, so a fruitless pick is repeated after another
        // 5000 ms and not on the next tick.
        m_last_request = now;
        pick_blocks(counters::end_game_piece_picks);
        if (m_disconnecting) return;
        send_block_requests();
    }

    superseed_tick(*t);
    // Walked by index with the size read anew, so a plugin that changes the list from its tick()
    // leaves no stale iterator behind; the walk ends once one of them closes the connection.
    for (std::size_t i = 0; i < m_extensions.size() && !m_disconnecting; ++i) m_extensions[i]->tick();
    if (m_disconnecting) return;

    // An event that never happened counts as infinitely long ago. The subtraction is done in 64
    // bits, so it cannot overflow for distant 32-bit times.
    auto const since = [now](std::int32_t then) {
        return then == never ? time_duration::max()
                             : time_duration(std::chrono::milliseconds(now - std::int64_t(then)));
    };
    bool const i2p = is_i2p(&m_socket);

    connection_timeout_state s;
    s.since_receive = since(m_last_receive);
    s.connecting = m_connecting;
    s.connect_limit =
        connect_timeout_limit(m_settings.get_int(settings_pack::peer_connect_timeout),
                              m_peer_info != nullptr ? int(m_peer_info->failcount) : 0, is_ssl(m_socket), i2p);
    s.inactivity_limit = timeout();
    s.handshake_limit = handshake_timeout_limit(m_settings.get_int(settings_pack::handshake_timeout), i2p);
    s.receive_pending = (m_channel_state[download_channel] & bw_network) != 0;
    s.in_handshake = in_handshake();
    s.reading_from_disk = m_reading_bytes > 0;
    // The most recent of the three counts. With payload never sent, a request 40 seconds ago and
    // an unchoke 90 seconds ago the result is 40 seconds, since the missing event gives the
    // maximum.
    s.since_request_activity =
        std::min({since(m_last_sent_payload), since(m_last_incoming_request), since(m_last_unchoke)});
    s.requests_queued = !m_requests.empty();
    s.we_choke = m_choked;
    s.peer_interested = m_peer_interested;
    s.torrent_upload_only = t->is_upload_only();
    s.we_interested = m_interesting;
    s.since_peer_uninterested = since(m_became_uninterested);
    s.since_we_uninterested = since(m_became_uninteresting);
    s.inactivity_timeout = m_settings.get_int(settings_pack::inactivity_timeout);
    // Near means within five of either limit: with a session limit of 200 it holds from 195
    // connections on, whatever the torrent's own count.
    s.near_connection_limit = m_ses.num_connections() >= m_settings.get_int(settings_pack::connections_limit) - 5
                              || t->num_peers() >= t->max_connections() - 5;

    // Several time-outs can be due at once. They are tried in the order of the list, and one that
    // a plugin vetoes passes the turn to the next, so a veto on inactivity does not stop a
    // handshake time-out.
    connection_timeouts const due = expired_timeouts(s);
    int const waited = seconds(s.since_receive);
    for (connection_timeout const which :
         {connection_timeout::connect, connection_timeout::inactivity, connection_timeout::handshake,
          connection_timeout::no_request, connection_timeout::no_interest})
    {
        if ((due & static_cast<connection_timeouts>(which)) == 0) continue;
        error_code const ec = timeout_error(which);
        // The handshake limit is not negotiable; plugins may keep a connection past the others.
        if (which != connection_timeout::handshake && !can_disconnect(ec)) continue;
        switch (which)
        {
        case connection_timeout::connect:
            peer_log(info, peer_log_event::CONNECT_FAILED, "waited %d seconds", waited);
            connect_failed(ec);
            return;
        case connection_timeout::inactivity:
            peer_log(info, peer_log_event::LAST_ACTIVITY, "%d seconds ago", waited);
            break;
        case connection_timeout::handshake:
            peer_log(info, peer_log_event::NO_HANDSHAKE, "waited %d seconds", waited);
            break;
        case connection_timeout::no_request:
            peer_log(info, peer_log_event::NO_REQUEST, "waited %d seconds", seconds(s.since_request_activity));
            break;
        case connection_timeout::no_interest:
            peer_log(info, peer_log_event::MUTUAL_NO_INTEREST, "t1: %d t2: %d", seconds(s.since_peer_uninterested),
                     seconds(s.since_we_uninterested));
            break;
        }
        disconnect(ec, operation_t::bittorrent, disconnect_severity::normal);
        return;
    }

    // Without download quota the silence may be our own rate limit at work, so the peer is not
    // blamed for it.
    if (s.receive_pending && !m_download_queue.empty() && m_quota[download_channel] > 0
        && since(m_requested) > std::chrono::seconds(request_timeout()))
        snub_peer();

    if (keepalive_due(since(m_last_sent), timeout(), m_connecting, in_handshake(),
                      (m_channel_state[upload_channel] & bw_network) != 0))
    {
        peer_log_event(outgoing_message, peer_log_event::KEEPALIVE);
        write_keepalive();
    }

    // Slow start ends when a second brings at most 5000 bytes more than the one before: after
    // 100000 bytes, 104000 ends it and 106000 does not. m_downloaded_last_second must still hold
    // the older figure here, so it is updated only afterwards.
    std::int32_t const downloaded_now = m_statistics.channel(traffic_stats::download_payload).m_counter;
    if (m_slow_start && !m_peer_choked && m_downloaded_last_second > 0
        && downloaded_now <= m_downloaded_last_second + 5000)
    {
        m_slow_start = false;
        peer_log(info, peer_log_event::SLOW_START, "exit slow start: prev-dl: %d dl: %d", m_downloaded_last_second,
                 downloaded_now);
    }
    m_downloaded_last_second = downloaded_now;
    m_uploaded_last_second = m_statistics.channel(traffic_stats::upload_payload).m_counter;
    // Called after both payload counters were copied, and before the peaks, which use the rates it
    // has worked out.
    m_statistics.second_tick(tick_interval_ms);
    m_upload_rate_peak = std::max(m_upload_rate_peak, m_statistics.channel(traffic_stats::upload_payload).m_rate);
    m_download_rate_peak = std::max(m_download_rate_peak, m_statistics.channel(traffic_stats::download_payload).m_rate);

    if (m_disconnecting || !t->connections_initialized()) return;
    update_desired_queue_size();
    if (m_desired_queue_size >= m_settings.get_int(settings_pack::max_out_request_queue)
        && t->alerts().should_post<performance_alert>())
        t->alerts().emplace_alert<performance_alert>(t->alert_origin(),
                                                     performance_alert::outstanding_request_limit_reached);
    int const piece_timeout = m_settings.get_int(settings_pack::piece_timeout);
    // A second way to be snubbed, timed by m_last_piece, which moves when piece data arrives and
    // when requests are sent. A peer snubbed a few steps above may pass here again in the same
    // tick; the alert is posted only on the first change.
    if (!m_download_queue.empty() && m_quota[download_channel] > 0
        && since(m_last_piece) > std::chrono::seconds(piece_timeout))
    {
        peer_log(info, peer_log_event::PIECE_REQUEST_TIMED_OUT, "%d time: %d to: %d", int(m_download_queue.size()),
                 static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since(m_last_piece)).count()),
                 piece_timeout);
        snub_peer();
    }
    // Requests left waiting at the send buffer's watermark get another chance here, with the
    // watermark worked out from the m_uploaded_last_second set above.
    fill_send_buffer();
}

void bt_peer_connection::charge_ip_overhead(torrent& t)
{
    // Headers are not counted as they pass: the limits learn of them once a second, afterwards.
    int const down = m_statistics.channel(traffic_stats::download_ip_protocol).m_counter;
    int const up = m_statistics.channel(traffic_stats::upload_ip_protocol).m_counter;
    // A bitwise or, so both calls are made: the overhead is charged to the connection and to the
    // torrent's classes. Results 1 and 2 combine to 3, and both alerts are posted.
    int const too_low = m_ses.use_quota_overhead(*this, down, up) | m_ses.use_quota_overhead(t.classes(), down, up);
    if (!t.alerts().should_post<performance_alert>()) return;
    if (too_low & 1)
        t.alerts().emplace_alert<performance_alert>(t.alert_origin(), performance_alert::upload_limit_too_low);
    if (too_low & 2)
        t.alerts().emplace_alert<performance_alert>(t.alert_origin(), performance_alert::download_limit_too_low);
}

} // namespace quillon::aux
