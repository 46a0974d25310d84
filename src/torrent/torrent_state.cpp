// The torrent's state and what follows it: the session lists, the gauge, activity times, resume
// reasons and the predicates the rest of the engine asks.
#include "quillon/aux/torrent.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

namespace {

// Marks a torrent that is counted in no gauge. Real values are offsets from num_checking_torrents,
// so no gauge's offset may reach 15.
constexpr int no_gauge = 15;

} // namespace

// Alerts go out first, while both the old and the new state are at hand; then the state is stored
// and everything derived from it is brought up to date. Setting the current state again does
// nothing, so neither alerts nor plugins see a repeat.
void torrent::set_state(torrent_status::state_t s)
{
    if (s == m_state) return;
    auto const old = torrent_status::state_t(m_state);
    if (alerts().should_post<state_changed_alert>())
        alerts().emplace_alert<state_changed_alert>(alert_origin(), s, old);
    if (s == torrent_status::finished && alerts().should_post<torrent_finished_alert>())
        alerts().emplace_alert<torrent_finished_alert>(alert_origin());

    // Only the step from a non-downloading state into a downloading one triggers the stop. A
    // change between two downloading states leaves m_stop_when_ready armed.
    bool const stop_now = m_stop_when_ready && !is_downloading_state(old) && is_downloading_state(s);
    // The update calls below read m_state, some of them through is_seed() and want_peers(), so the
    // new value has to be stored before they run.
    m_state = s;
    update_gauge();
    update_want_peers();
    update_want_tick();
    update_state_list();
    state_updated();
    debug_log("set_state() %d", int(s));

    if (stop_now)
    {
        debug_log("stop_when_ready triggered");
        // Auto-management goes off before the pause: a paused torrent that is still auto-managed
        // counts as queued in update_gauge(), not as stopped.
        set_auto_managed(false);
        pause();
        // The stop works once. If the flag stayed set, the next entry into a downloading state
        // would pause the torrent again.
        m_stop_when_ready = false;
    }
    // Plugins hear of the state once stop-when-ready has had its say.
    for (auto const& ext : m_extensions) ext->on_state(s);
}

// Rebuilds the flag set from the members on each call. The DHT, LSD and PEX members say what is
// enabled while their flags say what is disabled, hence the negations.
torrent_flags_t torrent::flags() const
{
    torrent_flags_t ret;
    auto const set = [&ret](bool on, torrent_flags_t f) {
        if (on) ret |= f;
    };
    set(m_seed_mode, torrent_flags::seed_mode);
    set(m_upload_mode, torrent_flags::upload_mode);
    set(m_share_mode, torrent_flags::share_mode);
    set(m_apply_ip_filter, torrent_flags::apply_ip_filter);
    set(m_paused, torrent_flags::paused);
    set(m_auto_managed, torrent_flags::auto_managed);
    set(m_super_seeding, torrent_flags::super_seeding);
    set(m_sequential_download, torrent_flags::sequential_download);
    set(m_stop_when_ready, torrent_flags::stop_when_ready);
    set(!m_enable_dht, torrent_flags::disable_dht);
    set(!m_enable_lsd, torrent_flags::disable_lsd);
    set(!m_enable_pex, torrent_flags::disable_pex);
    set(m_i2p, torrent_flags::i2p);
    set(m_v2_only, torrent_flags::disable_v1_hashes);
    return ret;
}

// second_tick() calls this on every full tick. The early return keeps a flag that is already set
// from queueing another state update each time.
void torrent::set_need_save_resume(resume_data_flags_t f)
{
    if (m_need_save_resume_data & f) return;
    m_need_save_resume_data |= f;
    state_updated();
}

void torrent::state_updated()
{
    if (m_state_subscription) update_list(session_interface::torrent_state_updates, true);
}

// Finds the one gauge the torrent belongs in and touches the counters only when that differs from
// m_current_gauge_state. The tests run in order of precedence: an error outranks a pause, and a
// pause outranks checking, so a paused torrent in checking_files counts as stopped or queued.
void torrent::update_gauge()
{
    int target = no_gauge;
    if (!m_abort && m_added)
    {
        int counter;
        if (m_error)
            counter = counters::num_error_torrents;
        else if (m_paused || m_graceful_pause_mode)
        {
            if (!m_auto_managed)
                counter = counters::num_stopped_torrents;
            else
                counter = is_seed() ? counters::num_queued_seeding_torrents : counters::num_queued_download_torrents;
        }
        else if (m_state == torrent_status::queued_for_checking || m_state == torrent_status::checking_files)
            counter = counters::num_checking_torrents;
        else if (is_seed())
            counter = counters::num_seeding_torrents;
        else if (is_upload_only())
            counter = counters::num_upload_only_torrents;
        else
            counter = counters::num_downloading_torrents;
        target = counter - counters::num_checking_torrents;
    }
    if (target == m_current_gauge_state) return;
    auto& stats = m_ses.stats_counters();
    // Leaving and entering are separate steps because either side may be no_gauge: a torrent
    // entering its first gauge only adds one, an aborted one only takes one away. Changing
    // m_current_gauge_state anywhere else would unbalance the session's totals.
    if (m_current_gauge_state != no_gauge)
        stats.inc_stats_counter(counters::num_checking_torrents + m_current_gauge_state, -1);
    if (target != no_gauge) stats.inc_stats_counter(counters::num_checking_torrents + target, 1);
    m_current_gauge_state = target;
}

// Decides whether the session has to call second_tick(). Connections, or web seeds still of use to
// an unfinished and checked torrent, are reason enough by themselves.
bool torrent::want_tick() const
{
    if (m_abort) return false;
    if (!m_connections.empty()) return true;
    if (!is_finished() && !m_web_seeds.empty() && m_files_checked) return true;
    auto const rate = [this](stat_channel_index c) { return m_stat[c].m_rate; };
    // Rates fall only when the statistics are ticked, so a paused torrent stays on the list until
    // they reach zero; otherwise it would go on reporting its last speed.
    if (rate(upload_payload) + rate(upload_protocol) + rate(upload_ip_protocol) > 0) return true;
    if (rate(download_payload) + rate(download_protocol) + rate(download_ip_protocol) > 0) return true;
    return !m_paused && !m_inactive;
}

void torrent::update_want_tick() { update_list(session_interface::torrent_want_tick, want_tick()); }

bool torrent::want_peers() const
{
    if (num_peers() >= m_max_connections) return false;
    if (m_paused || m_session_paused || m_abort || m_graceful_pause_mode) return false;
    if (m_torrent_file->is_valid())
    {
        if (m_state == torrent_status::checking_files) return false;
        // While resume data is being checked, peers are wanted only if the add parameters are
        // still held and carry no_verify_files.
        if (m_state == torrent_status::checking_resume_data
            && (!m_add_torrent_params || !(m_add_torrent_params->flags & torrent_flags::no_verify_files)))
            return false;
    }
    if (!m_peer_list || m_peer_list->num_connect_candidates() == 0) return false;
    // Finished and seeding torrents have nothing left to fetch, so they dial out only if the
    // setting allows it.
    if ((m_state == torrent_status::finished || m_state == torrent_status::seeding)
        && !settings().get_bool(settings_pack::seeding_outgoing_connections))
        return false;
    return settings().get_bool(settings_pack::enable_outgoing_tcp)
           || settings().get_bool(settings_pack::enable_outgoing_utp);
}

// The two lists exclude each other, and a torrent in a checking state is on neither, whatever
// want_peers() says. Call this after a change to anything want_peers() reads, such as the pause
// flags, the connection count or the candidates.
void torrent::update_want_peers()
{
    bool const want = want_peers();
    bool const downloading = m_state == torrent_status::downloading_metadata || m_state == torrent_status::downloading;
    bool const finished = m_state == torrent_status::finished || m_state == torrent_status::seeding;
    update_list(session_interface::torrent_want_peers_download, want && downloading);
    update_list(session_interface::torrent_want_peers_finished, want && finished);
}

void torrent::update_want_scrape()
{
    update_list(session_interface::torrent_want_scrape, m_paused && m_auto_managed && !m_abort);
}

// Puts the torrent on at most one of the three auto-managed lists and takes it off the others. A
// torrent whose wanted pieces are all there goes on the seeding list even if its state is still
// downloading. One with an error, or not auto-managed, is on none.
void torrent::update_state_list()
{
    bool downloading = false;
    bool seeding = false;
    bool checking = false;
    if (m_auto_managed && !m_error)
    {
        if (m_state == torrent_status::checking_files)
            checking = true;
        else if (is_downloading_state(m_state))
            (is_finished() ? seeding : downloading) = true;
    }
    update_list(session_interface::torrent_downloading_auto_managed, downloading);
    update_list(session_interface::torrent_seeding_auto_managed, seeding);
    update_list(session_interface::torrent_checking_auto_managed, checking);
}

// A stopwatch that acts only when the condition flips. Started at 100 and stopped at 160, it adds
// 60 to the total; calls in between with the same condition change nothing.
void torrent::step_activity(activity_time& t, bool condition, time_point32 now) noexcept
{
    if (condition == t.running) return;
    if (t.running)
        t.total += std::int32_t((now - t.start).count());
    else
        t.start = now;
    t.running = condition;
}

// Has to run whenever the pause flags, the abort flag or completeness change, or the time since
// then is booked under the old condition. The three clocks share one reading of the time, and
// since a seed is also finished, the seeding clock runs only while the other two do.
void torrent::update_activity_times()
{
    time_point32 const now = steady_clock_now();
    bool const active = !m_paused && !m_session_paused && !m_abort;
    step_activity(m_active_time, active, now);
    step_activity(m_seeding_time, active && is_seed(), now);
    step_activity(m_finished_time, active && is_finished(), now);
}

bool torrent::should_check_files() const
{
    return m_state == torrent_status::checking_files && !m_paused && !m_error && !m_abort && !m_session_paused;
}

// Without a picker only the flags or the seeding state can make a torrent a seed. Seed mode counts
// as complete here.
bool torrent::is_seed() const
{
    if (!m_torrent_file->is_valid()) return false;
    if (m_seed_mode || m_have_all || m_state == torrent_status::seeding) return true;
    return m_picker && m_picker->num_have() == m_picker->num_pieces();
}

bool torrent::is_finished() const
{
    if (!m_torrent_file->is_valid()) return false;
    if (is_seed()) return true;
    return m_picker && m_picker->num_want_left() <= 0;
}

bool torrent::is_upload_only() const { return is_finished() || m_upload_mode || m_graceful_pause_mode; }

bool torrent::is_inactive_internal() const
{
    // The comparison is strict: with a limit of 0, a rate of 0 is not below it and the torrent
    // stays active.
    if (is_finished()) return m_stat[upload_payload].m_rate < settings().get_int(settings_pack::inactive_up_rate);
    return m_stat[download_payload].m_rate < settings().get_int(settings_pack::inactive_down_rate);
}

bool torrent::is_inactive() const { return settings().get_bool(settings_pack::dont_count_slow_torrents) && m_inactive; }

// Builds a rank whose high bits outweigh demand: 0x40000000 while the seeding limits are unmet,
// 0x20000000 when no other seed is known, 0x10000000 for an unpaused torrent active for less than
// 1800 seconds. The low 28 bits hold the demand. Bit 31 stays clear, so the rank fits the signed
// field status() copies it to.
std::uint32_t torrent::seed_rank(session_settings const& s) const
{
    if (!is_finished()) return 0;
    bool const seed = m_torrent_file->is_valid()
                      && (m_seed_mode || m_have_all || m_state == torrent_status::seeding
                          || (m_picker && m_picker->num_have() == m_picker->num_pieces()));
    time_point32 const now = steady_clock_now();
    std::int64_t const active = m_active_time.seconds(now);
    std::int64_t const finished = m_finished_time.seconds(now);
    std::int64_t const downloaded = std::max(m_total_downloaded, m_torrent_file->total_size());

    std::uint32_t rank = 0;
    // The time spent before finishing is the divisor below, so it must exceed one second. With
    // 5400 seconds active and 3600 finished, the time ratio is 3600 * 100 / 1800 = 200 percent.
    // The upload is widened to 128 bits before it is multiplied by 100.
    if (finished < s.get_int(settings_pack::seed_time_limit) && active - finished > 1)
    {
        if (finished * 100 / (active - finished) < s.get_int(settings_pack::seed_time_ratio_limit) && downloaded > 0
            && __int128{m_total_uploaded} * 100 / downloaded < s.get_int(settings_pack::share_ratio_limit))
            rank = 0x40000000;
    }
    if (!is_paused() && active < 1800) rank |= 0x10000000;

    int const complete = m_announcer.scrape_complete();
    int const incomplete = m_announcer.scrape_incomplete();
    int seeds;
    // A negative scrape count means there is none, and the peer list stands in. A tracker's count
    // of seeds includes us if we are an unpaused seed, so one is taken off.
    if (complete >= 0)
        seeds = std::max(0, complete - (seed && !is_paused() ? 1 : 0));
    else
        seeds = m_peer_list ? m_peer_list->num_seeds() : 0;
    int downloaders;
    if (incomplete >= 0)
        downloaders = incomplete;
    else
        downloaders = m_peer_list ? m_peer_list->num_peers() - m_peer_list->num_seeds() : 0;

    if (seeds == 0) return rank | 0x20000000 | (std::uint32_t(downloaders) & 0x0fffffff);
    // With 10 downloaders and 4 seeds, a full seed gets 11000 / 4 = 2750 and a partial one 5500 /
    // 4 = 1375. The added constant keeps demand above zero without downloaders, so fewer seeds
    // still rank higher.
    std::int64_t const demand = seed ? std::int64_t(downloaders) * 1000 + 1000 : std::int64_t(downloaders) * 500 + 500;
    return rank | (std::uint32_t(demand / seeds) & 0x0fffffff);
}

} // namespace quillon::aux
