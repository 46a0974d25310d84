// The torrent's second: statistics and totals, the end of upload mode, rate-limit warnings,
// time-critical requests, the connections' ticks and the delayed decision whether the torrent counts as inactive.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

// Looks at all channels, including protocol and IP overhead, so the torrent counts as moving data
// even when no payload flows.
bool torrent::any_rate() const noexcept
{
    return std::ranges::any_of(m_stat, [](stat_channel const& c) { return c.m_rate != 0; });
}

void torrent::tick_statistics(int interval_ms)
{
    for (auto& c : m_stat) c.second_tick(interval_ms);
}

void torrent::second_tick(int tick_interval_ms)
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    // Keeps the torrent alive for the whole tick, whatever the plugins and connections do, and is
    // later captured by the inactivity timer's handler.
    auto const self = shared_from_this();
    for (auto const& ext : m_extensions) ext->tick();
    // Checked after the plugins have run, since one of them may have aborted the torrent.
    if (m_abort) return;

    // Upload mode ends by itself only for auto-managed torrents, once optimistic_disk_retry has
    // passed since it began.
    if (m_upload_mode && m_auto_managed
        && (steady_clock_now() - m_upload_mode_time).count()
               >= settings().get_int(settings_pack::optimistic_disk_retry))
        set_upload_mode(false);

    if (is_paused() && !m_graceful_pause_mode)
    {
        // The rates are tested before they are ticked, so the tick in which they drop to zero is
        // still announced to subscribers.
        if (any_rate() && m_state_subscription) state_updated();
        tick_statistics(tick_interval_ms);
        update_want_tick();
        return;
    }

    if (settings().get_bool(settings_pack::rate_limit_ip_overhead) && m_peer_class != peer_class_t{0}
        && alerts().should_post<performance_alert>())
    {
        // The warning is due when IP overhead alone uses up the limit, which leaves no room for
        // payload. A throttle of 0 gives no warning.
        if (auto const* pc = m_ses.peer_classes().at(m_peer_class))
        {
            int const up = pc->channel[0].throttle();
            int const down = pc->channel[1].throttle();
            if (down > 0 && m_stat[download_ip_protocol].m_counter >= down)
                alerts().emplace_alert<performance_alert>(alert_origin(), performance_alert::download_limit_too_low);
            if (up > 0 && m_stat[upload_ip_protocol].m_counter >= up)
                alerts().emplace_alert<performance_alert>(alert_origin(), performance_alert::upload_limit_too_low);
        }
    }
    if (!m_time_critical_pieces.empty() && !m_upload_mode && !m_graceful_pause_mode) request_time_critical_pieces();
    maybe_connect_web_seeds();

    // The latest time anyone, we or a peer, saw the whole torrent.
    m_swarm_last_seen_complete = m_last_seen_complete;
    for (auto* c : m_connections)
    {
        m_swarm_last_seen_complete = std::max(m_swarm_last_seen_complete, c->last_seen_complete());
        c->second_tick(tick_interval_ms);
    }

    if (alerts().should_post<stats_alert>())
    {
        std::array<int, num_stat_channels> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = m_stat[i].m_counter;
        alerts().emplace_alert<stats_alert>(alert_origin(), tick_interval_ms, bytes);
    }

    // A total from resume data may start anywhere in 64 bits: it stops at the top instead of wrapping.
    m_total_uploaded = saturating_add<std::int64_t>(m_total_uploaded, m_stat[upload_payload].m_counter);
    // The counters are read before tick_statistics() moves the channels on to the next interval;
    // the stats alert above depends on the same order.
    m_total_downloaded = saturating_add<std::int64_t>(m_total_downloaded, m_stat[download_payload].m_counter);
    if (any_rate() && m_state_subscription) state_updated();
    tick_statistics(tick_interval_ms);
    set_need_save_resume(resume_counters_changed);

    if (settings().get_bool(settings_pack::dont_count_slow_torrents))
    {
        bool const inactive = is_inactive_internal();
        if (inactive == m_inactive)
        {
            // Back where it was before the delay ran out.
            if (m_pending_active_change) m_inactivity_timer.cancel();
        }
        else if (!m_pending_active_change)
        {
            // Turning inactive has to last for auto_manage_startup seconds, so a short lull does
            // not count; turning active again waits 0 seconds but still goes through the timer.
            // While a change is pending no second timer is started.
            int const delay = inactive ? settings().get_int(settings_pack::auto_manage_startup) : 0;
            m_inactivity_timer.expires_after(std::chrono::seconds(delay));
            m_inactivity_timer.async_wait([self](error_code const& ec) { self->on_inactivity_tick(ec); });
            m_pending_active_change = true;
        }
    }
    update_want_tick();
}

void torrent::on_inactivity_tick(error_code const& ec)
{
    // Cleared even if the wait was cancelled, because second_tick() starts no new timer while it
    // is set.
    m_pending_active_change = false;
    if (ec) return;
    try
    {
        // Measured again, since the rate may have changed during the delay. This also covers a
        // cancel that came too late to stop the handler.
        bool const inactive = is_inactive_internal();
        if (inactive == m_inactive) return;
        m_inactive = inactive;
        update_state_list();
        update_want_tick();
        // The setting may have been switched off during the delay, and then inactivity no longer
        // matters to auto-management.
        if (settings().get_bool(settings_pack::dont_count_slow_torrents)) m_ses.trigger_auto_manage();
    }
    catch (...)
    {
        handle_exception();
    }
}

} // namespace quillon::aux
