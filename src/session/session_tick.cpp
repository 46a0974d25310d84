// The session's heartbeat: the tick, its once-a-second work and the formulas that work uses.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <limits>

#include "quillon/aux/auto_manager.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

using namespace std::chrono_literals;

namespace {

// Takes a second off one of the tick's countdowns and returns what is left. A countdown reset to the
// most negative interval stays there: wrapped, it would hold its work off for 68 years.
int count_down(int& countdown) noexcept
{
    if (countdown > std::numeric_limits<int>::min()) --countdown;
    return countdown;
}

} // namespace

int mixed_mode_limit(std::int64_t rate, int tcp, int utp, int floor)
{
    // Zero means no limit. With no uTP peer, or fewer than five peers in all, there is nothing
    // worth balancing.
    if (utp == 0 || tcp + utp < 5) return 0;
    // TCP gets four times its share by peer count: at a rate of 100000 with 1 TCP and 19 uTP peers
    // that is 20000. No TCP peer counts as one, so that a new one finds some room, and the 64-bit
    // rate keeps the product from overflowing.
    std::int64_t const limit = std::max<std::int64_t>(rate * std::max(tcp, 1) * 4 / (tcp + utp), floor);
    return int(std::clamp<std::int64_t>(limit, 0, 2147483646));
}

int auto_scrape_delay(int interval, int min_interval, int n)
{
    // Spreads one interval over the torrents: 1800 seconds over 6 torrents give 300 between
    // scrapes. Over 100 they would give 18, which the minimum then raises. Zero torrents count as
    // one, which avoids a division by zero.
    return std::max(interval / std::max(n, 1), min_interval);
}

int turnover_count(int num_peers, int percent, int connect_candidates)
{
    // At 4 percent, 50 peers give 2, while 10 give 0, raised to 1. The candidates cap comes last,
    // so with nobody to take their place no peers are dropped.
    return int(
        std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{num_peers} * percent / 100, 1), connect_candidates));
}

int session_impl::upload_rate() const
{
    return m_stat[upload_payload].m_rate + m_stat[upload_protocol].m_rate + m_stat[upload_ip_protocol].m_rate;
}

int session_impl::download_rate() const
{
    return m_stat[download_payload].m_rate + m_stat[download_protocol].m_rate + m_stat[download_ip_protocol].m_rate;
}

void session_impl::on_tick(error_code const& e)
{
    QUILLON_ASSERT_NETWORK_THREAD(*this);
    m_stats_counters.inc_stats_counter(counters::on_tick_counter, 1);
    // One reading serves the whole tick, so the timer, the quotas and the per-second mark agree.
    time_point const now = clock_type::now();

    if (!m_undead_peers.empty())
    {
        // A count of 1 means this list is the last holder, so erasing the entry destroys the
        // connection.
        std::erase_if(m_undead_peers, [](connection_ptr const& c) { return c.use_count() == 1; });
        // The second stage of the shutdown waits for the last lingering connection, and is posted
        // so that it runs outside this tick.
        if (m_undead_peers.empty() && m_abort)
            boost::asio::post(m_io_context, make_handler([self = shared_from_this()] { self->abort_stage2(); },
                                                         m_abort_handler_storage, *this));
    }

    // Returning before the timer is set again ends the heartbeat. Until then an aborting session
    // keeps ticking for its uTP sockets, lingering connections and trackers.
    if (m_abort && m_utp_socket_manager.num_sockets() == 0 && m_ssl_utp_socket_manager.num_sockets() == 0
        && m_undead_peers.empty() && m_tracker_manager.empty())
        return;

    // A failed timer aborts the session, which the tick then winds down at its shutdown pace.
    if (e && e != boost::asio::error::operation_aborted)
    {
        session_log("*** TICK TIMER FAILED %s", e.message().c_str());
        on_error(e);
    }

    int const tick_interval = m_settings.get_int(settings_pack::tick_interval);
    // Read after the error branch, so that an abort started there already sets the pace. An
    // interval of zero or less waits 1 ms.
    auto const delay = std::chrono::milliseconds(m_abort ? 100 : std::max(tick_interval, 1));
    // Counted from the start of the tick, so the work below does not stretch the period. The timer
    // must be set before the per-second check, whose early return would otherwise stop the
    // heartbeat.
    m_timer.expires_at(now + delay);
    m_timer.async_wait(
        make_handler([self = shared_from_this()](error_code const& ec) { self->wrap(&session_impl::on_tick, ec); },
                     m_tick_handler_storage, *this));

    // Both limiters get the same span, so the mark moves only after the two calls.
    m_download_rate.update_quotas(now - m_last_tick);
    m_upload_rate.update_quotas(now - m_last_tick);
    m_last_tick = now;

    m_utp_socket_manager.tick(now);
    m_ssl_utp_socket_manager.tick(now);

    // A negative interval runs the per-second work on every tick (not while aborting).
    if ((m_abort || tick_interval >= 0) && now - m_last_second_tick < 1s) return;

    if (m_session_dht.announce_interval_outdated(int(m_torrents.size()))) update_dht_announce_interval();

    m_utp_socket_manager.decay();
    m_ssl_utp_socket_manager.decay();
    check_i2p_connection();

    // The measured span, not a flat 1000, keeps the rates right when a tick comes late. It must be
    // taken before the mark moves.
    int const elapsed = int(std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last_second_tick).count());
    m_last_second_tick = now;

    // The 16-bit session time must not wrap: move the start 4 hours on, and the times the torrents
    // keep in session time back alike.
    if (session_time() > 65000)
    {
        // Four hours are 14400 seconds, so a session time of 65001 becomes 50601. The torrents'
        // times move back by the same amount, which keeps the differences intact.
        m_created += 4h;
        for (auto const& t : m_torrents) t->step_session_time(int(std::chrono::seconds(4h).count()));
    }

    // Runs before the abort check, so these plugins keep getting ticks during a shutdown.
    for (auto const& ext : m_ses_extensions_tick) ext->on_tick();

    if (m_abort) return;

    // Local discovery's pace follows the torrent count while that is small.
    if (m_session_lsd.announce_interval_outdated(int(m_torrents.size()))) update_lsd_announce_interval();

    update_mixed_mode_limits();

    // The pause is tested first, so the countdown stands still while paused. An interval of 30
    // runs out on the 31st pass, as the test is for below zero; that leaves 0 for
    // trigger_auto_manage to ask for the next pass.
    if (!m_paused && count_down(m_auto_manage_time_scaler) < 0)
    {
        // Set before the recalculation, because triggers raised during it may put the countdown to
        // 0, and resetting it afterwards would lose their request.
        m_auto_manage_time_scaler = m_settings.get_int(settings_pack::auto_manage_interval);
        recalculate_auto_managed_torrents();
    }

    disconnect_handshake_timeouts(now);
    tick_torrents(elapsed);
    // Has to come before the channels' second_tick below, since it looks at the counters of the
    // second still running.
    warn_about_ip_overhead();

    m_peak_up_rate = std::max(m_peak_up_rate, upload_rate());
    for (auto& channel : m_stat) channel.second_tick(elapsed);

    auto_scrape();
    try_connect_more_peers();

    // The countdown goes on without connections, but is reset only when there is one, so once it
    // has run out the first connection gets its pass without waiting another interval.
    if (count_down(m_unchoke_time_scaler) < 1 && !m_connections.empty())
    {
        m_unchoke_time_scaler = m_settings.get_int(settings_pack::unchoke_interval);
        recalculate_unchoke_slots();
    }

    if (count_down(m_optimistic_unchoke_time_scaler) < 1)
    {
        m_optimistic_unchoke_time_scaler = m_settings.get_int(settings_pack::optimistic_unchoke_interval);
        recalculate_optimistic_unchoke_slots();
    }

    peer_turnover();
}

void session_impl::update_mixed_mode_limits()
{
    // Channel 0 of the class limits uploads and channel 1 downloads.
    peer_class* tcp_class = m_classes.at(m_tcp_peer_class);
    if (tcp_class == nullptr) return;
    if (m_settings.get_int(settings_pack::mixed_mode_algorithm) != settings_pack::peer_proportional)
    {
        // A limit of zero lifts the one an earlier pass may have left when the algorithm has since
        // been changed.
        tcp_class->channel[0].set_limit(0);
        tcp_class->channel[1].set_limit(0);
        return;
    }

    int up_tcp = 0, up_utp = 0, down_tcp = 0, down_utp = 0;
    for (auto const& c : m_connections)
    {
        if (c->in_handshake()) continue;
        auto const kind = c->socket_kind();
        bool const utp = kind == peer_class_type_filter::utp_socket || kind == peer_class_type_filter::ssl_utp_socket;
        // Only peers with data queued and waiting on the network count, so idle ones do not shift
        // the balance between TCP and uTP.
        if (c->upload_queue_size() > 0 && (c->bandwidth_state(0) & peer_connection_flags::bw_network))
            ++(utp ? up_utp : up_tcp);
        if (c->download_queue_size() > 1 && (c->bandwidth_state(1) & peer_connection_flags::bw_network))
            ++(utp ? down_utp : down_tcp);
    }
    // The last argument is the floor: TCP is not limited below 5000 up or 30000 down, however few
    // its peers.
    tcp_class->channel[0].set_limit(mixed_mode_limit(upload_rate(), up_tcp, up_utp, 5000));
    tcp_class->channel[1].set_limit(mixed_mode_limit(download_rate(), down_tcp, down_utp, 30000));
}

void session_impl::disconnect_handshake_timeouts(time_point now)
{
    auto const timeout = std::chrono::seconds(m_settings.get_int(settings_pack::handshake_timeout));
    for (auto it = m_connections.begin(); it != m_connections.end();)
    {
        peer_connection_interface* p = it->get();
        // Stepped on before the disconnect, which may take the connection out of the set through
        // close_connection and invalidate an iterator still pointing at it.
        ++it;
        // A connection with a live torrent is past the stage timed here.
        if (!p->associated_torrent().expired()) continue;
        // I2P tunnels take far longer to set up.
        auto const limit = p->socket_kind() == peer_class_type_filter::i2p_socket ? timeout * 4 : timeout;
        if (now - p->connected_time() > limit)
            p->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent);
    }
    // A TLS peer that never finishes its hello would otherwise hold its socket until shutdown.
    // Closed, its handshake completes with an error and drops it.
    for (auto const& [address, pending] : m_pending_ssl_sockets)
    {
        if (now - pending.started <= timeout) continue;
        error_code ignore;
        pending.socket->close(ignore);
    }
}

void session_impl::tick_torrents(int elapsed_ms)
{
    // A torrent that stops wanting the tick leaves the list, and the last one takes its slot.
    auto& want_tick = m_torrent_lists[torrent_want_tick];
    for (std::size_t i = 0; i < want_tick.size();)
    {
        torrent* const t = want_tick[i];
        t->second_tick(elapsed_ms);
        // The index moves on only if the slot still holds the same torrent. With A, B and C, if A
        // leaves during its tick, C moves into slot 0 and is ticked next.
        if (i < want_tick.size() && want_tick[i] == t) ++i;
    }
}

void session_impl::warn_about_ip_overhead()
{
    if (!m_settings.get_bool(settings_pack::rate_limit_ip_overhead) || !m_alerts.should_post<performance_alert>())
        return;
    peer_class const* global = m_classes.at(m_global_class);
    if (global == nullptr) return;
    // The overhead alone fills the limit: payload cannot get through.
    int const down = global->channel[1].throttle();
    // A throttle of zero means unlimited, so there is nothing to warn about.
    if (down > 0 && m_stat[download_ip_protocol].m_counter >= down)
        m_alerts.emplace_alert<performance_alert>(torrent_alert_origin(), performance_alert::download_limit_too_low);
    int const up = global->channel[0].throttle();
    if (up > 0 && m_stat[upload_ip_protocol].m_counter >= up)
        m_alerts.emplace_alert<performance_alert>(torrent_alert_origin(), performance_alert::upload_limit_too_low);
}

void session_impl::auto_scrape()
{
    if (m_paused || count_down(m_auto_scrape_time_scaler) >= 1) return;
    auto const& want_scrape = m_torrent_lists[torrent_want_scrape];
    int const n = int(want_scrape.size());
    // Set even when the list is empty, so that an empty list is looked at again after a full delay
    // and not every second.
    m_auto_scrape_time_scaler = auto_scrape_delay(m_settings.get_int(settings_pack::auto_scrape_interval),
                                                  m_settings.get_int(settings_pack::auto_scrape_min_interval), n);
    if (n == 0) return;
    // The list may have shrunk since the last scrape, so the cursor is checked before it is used.
    if (m_next_scrape_torrent >= n) m_next_scrape_torrent = 0;
    // The next eligible tracker; not the host's asking.
    want_scrape[std::size_t(m_next_scrape_torrent)]->scrape_tracker(-1, false);
    if (++m_next_scrape_torrent >= n) m_next_scrape_torrent = 0;
}

void session_impl::peer_turnover()
{
    if (count_down(m_peer_turnover_countdown) > 0) return;
    // Reset before the limit check, so while turnover is off it is considered once per interval.
    m_peer_turnover_countdown = m_settings.get_int(settings_pack::peer_turnover_interval);
    // Turnover is off for tiny limits.
    int const connections_limit = m_settings.get_int(settings_pack::connections_limit);
    if (connections_limit < 6) return;

    // With a limit of 200 and a cutoff of 95, turnover starts at 190 connections. Above 100
    // percent the threshold would lie beyond the limit itself.
    int const cutoff = std::min(m_settings.get_int(settings_pack::peer_turnover_cutoff), 100);
    int const limit = std::min(connections_limit, 21474836);
    int const percent = m_settings.get_int(settings_pack::peer_turnover);
    auto const turn_over = [percent](torrent& t) {
        int const n = turnover_count(t.num_peers(), percent, t.num_connect_candidates());
        if (n > 0) t.disconnect_peers(n, errors::make_error_code(errors::optimistic_disconnect));
    };

    // Near the session's limit: make room in the torrent with the most peers, the first of equals.
    if (num_connections() >= std::int64_t{limit} * cutoff / 100 && !m_torrents.empty())
    {
        auto const fullest = std::max_element(m_torrents.begin(), m_torrents.end(), [](auto const& a, auto const& b) {
            return a->num_peers() < b->num_peers();
        });
        turn_over(**fullest);
        // Near the session's limit one torrent makes room per round, and the torrents' own limits
        // are not looked at.
        return;
    }

    // Else in each torrent near its own limit.
    for (auto const& t : m_torrents)
    {
        int const own_limit = t->max_connections();
        // A torrent limited to 50 at a cutoff of 90 takes part from 45 peers on. The 64-bit
        // product keeps a very large limit from overflowing.
        if (own_limit > 5 && t->num_peers() >= std::int64_t(cutoff) * own_limit / 100) turn_over(*t);
    }
}

std::uint16_t session_impl::session_time() const
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - m_created).count();
    // Starts at 1, so the first second does not read as 0, and stops at 65535 instead of wrapping
    // if the start time has not been moved on yet.
    return std::uint16_t(std::min<std::int64_t>(seconds + 1, 65535));
}

bool session_impl::preemptive_unchoke() const
{
    // Algorithms other than 0 rule this out. With 0, a slot still free or a negative, unlimited
    // slot setting allows it.
    if (m_settings.get_int(settings_pack::choking_algorithm) != 0) return false;
    return m_stats_counters[counters::num_peers_up_unchoked] < m_stats_counters[counters::num_unchoke_slots]
           || m_settings.get_int(settings_pack::unchoke_slots_limit) < 0;
}

void session_impl::recalculate_auto_managed_torrents()
{
    // Stamped before anything else, so triggers within the next second, including those raised by
    // the work below, are left to the tick instead of being posted.
    m_last_auto_manage = clock_type::now();
    // Lets a handler already posted by trigger_auto_manage skip its run, as this one does the
    // work.
    m_auto_manage_requested = false;
    if (m_paused) return;

    auto const limit = [this](int name) { return unlimited_if_negative(m_settings.get_int(name)); };
    auto_manage_limits const limits{
        limit(settings_pack::active_downloads),     limit(settings_pack::active_seeds),
        limit(settings_pack::active_checking),      limit(settings_pack::active_dht_limit),
        limit(settings_pack::active_tracker_limit), limit(settings_pack::active_lsd_limit),
        limit(settings_pack::active_limit),         m_settings.get_bool(settings_pack::auto_manage_prefer_seeds)};
    auto_manage_torrents(m_torrent_lists[torrent_checking_auto_managed],
                         m_torrent_lists[torrent_downloading_auto_managed],
                         m_torrent_lists[torrent_seeding_auto_managed], limits, m_settings);
}

} // namespace quillon::aux
