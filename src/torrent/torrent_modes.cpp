// The torrent's settable behaviour: flags under a mask, its trading modes, its own rate limits
// through a peer class of its own, its connection and upload-slot limits, and the interface its
// peers are reached through (a session-wide setting).
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Changes the torrent's settings and passes the consequences on to its peers, its resume data and
// the session. set_flags splits a value and a mask into calls to the single setters; mode setters
// such as set_upload_mode return early when nothing changes, so a repeated call does not mark the
// resume data again. Rate limits and priority live in a peer class, which setup_peer_class creates
// at the first setting that needs one. Connection and upload-slot limits are plain members, in
// which this constant stands for unlimited and is reported as -1.
constexpr int unlimited = 0xffffff;

// Limits below 1, and the largest int, mean unlimited: 0 in a channel.
int torrent_channel_limit(int limit) { return limit < 1 || limit == std::numeric_limits<int>::max() ? 0 : limit; }

} // namespace

// Bits outside mask are skipped, even when set in flags. With flags = paused and mask = paused |
// share_mode, share mode is turned off first and the torrent is then paused.
void torrent::set_flags(torrent_flags_t flags, torrent_flags_t mask)
{
    auto const in = [&](torrent_flags_t f) { return bool(mask & f); };
    auto const value = [&](torrent_flags_t f) { return bool(flags & f); };
    if (in(torrent_flags::i2p)) m_i2p = value(torrent_flags::i2p);
    // Seed mode can only be left: the promise that the files are complete is then checked.
    if (in(torrent_flags::seed_mode) && !value(torrent_flags::seed_mode)) leave_seed_mode(seed_mode_exit::failed);
    if (in(torrent_flags::upload_mode)) set_upload_mode(value(torrent_flags::upload_mode));
    if (in(torrent_flags::share_mode)) set_share_mode(value(torrent_flags::share_mode));
    if (in(torrent_flags::apply_ip_filter)) set_apply_ip_filter(value(torrent_flags::apply_ip_filter));
    if (in(torrent_flags::paused))
    {
        if (value(torrent_flags::paused))
            pause(graceful_pause);
        else if (m_paused || !m_announce_to_dht || !m_announcer.announces_to_trackers() || !m_announce_to_lsd)
        {
            // A torrent that is not paused still comes here when one of its announce kinds is off.
            // Graceful mode is kept while the session itself is paused.
            m_paused = false;
            if (!m_session_paused) m_graceful_pause_mode = false;
            update_gauge();
            set_need_save_resume(resume_state_changed);
            do_resume();
        }
    }
    if (in(torrent_flags::auto_managed)) set_auto_managed(value(torrent_flags::auto_managed));
    if (in(torrent_flags::super_seeding)) set_super_seeding(value(torrent_flags::super_seeding));
    if (in(torrent_flags::sequential_download)) set_sequential_download(value(torrent_flags::sequential_download));
    if (in(torrent_flags::stop_when_ready)) set_stop_when_ready(value(torrent_flags::stop_when_ready));
    // The flag disables but the member enables, so the bit is inverted: clearing disable_pex
    // stores true in m_enable_pex. The test comes before the assignment, so that resume data is
    // marked only on a real change.
    auto const set_enabled = [&](torrent_flags_t f, bool& member) {
        if (!in(f)) return;
        bool const enabled = !value(f);
        if (enabled != member) set_need_save_resume(resume_config_changed);
        member = enabled;
    };
    set_enabled(torrent_flags::disable_dht, m_enable_dht);
    set_enabled(torrent_flags::disable_lsd, m_enable_lsd);
    set_enabled(torrent_flags::disable_pex, m_enable_pex);
}

void torrent::set_upload_mode(bool b)
{
    if (b == m_upload_mode) return;
    m_upload_mode = b;
    debug_log("*** set-upload-mode: %d", int(b));
    set_need_save_resume(resume_state_changed);
    update_gauge();
    state_updated();
    send_upload_only();
    if (b)
    {
        // A copy: re-evaluating interest may close a connection that is now redundant.
        std::vector<peer_connection_interface*> const connections = m_connections;
        for (auto* c : connections)
            if (is_upload_only_peer(*c)) c->update_interest();
        // Runs over m_connections again instead of the copy, which may still hold connections
        // closed by the loop above.
        for (auto* c : m_connections) c->cancel_all_requests();
        m_upload_mode_time = steady_clock_now();
    }
    else
    {
        // Peers may be reconnected at once.
        if (m_peer_list)
            for (auto* entry : *m_peer_list) entry->last_connected = 0;
        for (auto* c : m_connections)
        {
            // Interest is worked out afresh before requests are sent, as send_upload_only may just
            // have told this peer that we are not interested.
            c->update_interest();
            c->send_block_requests();
        }
    }
}

void torrent::set_upload_only(torrent_peer* entry, bool b)
{
    need_peer_list();
    m_peer_list->set_upload_only(entry, b);
    update_want_peers();
}

bool torrent::is_upload_only_peer(peer_connection_interface const& c)
{
    return c.peer_upload_only() || c.is_seed() || c.peer_has_all();
}

void torrent::send_upload_only()
{
    if (m_share_mode || m_super_seeding || !settings().get_bool(settings_pack::close_redundant_connections)) return;
    bool const upload_only = (is_finished() || m_upload_mode || m_graceful_pause_mode) && !m_super_seeding;
    for (auto* c : m_connections)
    {
        c->send_not_interested();
        c->send_upload_only(upload_only);
    }
}

void torrent::set_share_mode(bool b)
{
    if (b == m_share_mode) return;
    m_share_mode = b;
    set_need_save_resume(resume_config_changed);
    debug_log("*** set-share-mode: %d", int(b));
    if (!b) return;
    // Share mode downloads only what it decides to; it starts wanting nothing.
    std::size_t const files =
        m_torrent_file->is_valid() ? std::size_t(m_torrent_file->num_files()) : m_file_priority.size();
    // Without metadata the file count is unknown, so the priorities held so far set the length.
    // Three files yield three dont_download entries. Leaving share mode returns above and does not
    // bring earlier priorities back.
    prioritize_files(std::vector<download_priority_t>(files, dont_download));
}

void torrent::set_sequential_download(bool b)
{
    if (b == m_sequential_download) return;
    // Turning the mode off widens the picker's range back to the whole torrent: 0 to 99 for 100
    // pieces. Without a picker there is no range to reset.
    if (!b && m_picker) m_picker->set_sequential_range(piece_index_t(0), piece_index_t(m_picker->num_pieces() - 1));
    m_sequential_download = b;
    debug_log("*** set-sequential-download: %d", int(b));
    set_need_save_resume(resume_config_changed);
    state_updated();
}

void torrent::set_super_seeding(bool b)
{
    if (b == m_super_seeding) return;
    m_super_seeding = b;
    set_need_save_resume(resume_state_changed);
    state_updated();
    if (!b)
        for (auto* c : m_connections) c->superseed_piece(-1, -1);
}

void torrent::set_apply_ip_filter(bool b)
{
    if (b == m_apply_ip_filter) return;
    // The counter tracks torrents that ignore the filter, so applying it counts down. The early
    // return above keeps a repeated call from counting twice.
    m_ses.stats_counters().inc_stats_counter(counters::non_filter_torrents, b ? -1 : 1);
    set_need_save_resume(resume_config_changed);
    // Must be set before ip_filter_updated, which does nothing while the flag is off.
    m_apply_ip_filter = b;
    ip_filter_updated();
    state_updated();
}

void torrent::set_ip_filter(std::shared_ptr<ip_filter const> filter)
{
    // The filter is kept even if this torrent ignores it, so that set_apply_ip_filter(true) can
    // use it later.
    m_ip_filter = std::move(filter);
    if (m_apply_ip_filter) ip_filter_updated();
}

void torrent::ip_filter_updated()
{
    if (!m_apply_ip_filter || !m_peer_list || !m_ip_filter) return;
    peer_list_state st = get_peer_list_state();
    std::vector<address> banned;
    m_peer_list->apply_ip_filter(*m_ip_filter, &st, banned);
    if (alerts().should_post<peer_blocked_alert>())
        for (auto const& addr : banned)
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), tcp_endpoint(addr, 0),
                                                       peer_blocked_alert::ip_filter);
    forget_erased_peers(st.erased);
    update_want_peers();
}

void torrent::setup_peer_class()
{
    auto& pool = m_ses.peer_classes();
    m_peer_class = pool.new_peer_class(name());
    // The set has to take its reference before decref gives up the one held here, or the class
    // would be left without an owner.
    m_classes.add_class(pool, m_peer_class);
    // The set holds its own reference now.
    pool.decref(m_peer_class);
}

void torrent::set_limit(int channel, int limit)
{
    int const value = torrent_channel_limit(limit);
    char const* const what = channel == 0 ? "*** set-upload-limit: %d" : "*** set-download-limit: %d";
    if (m_peer_class == peer_class_t{0})
    {
        // With no class the torrent is already unlimited, so removing a limit creates none.
        if (value == 0)
        {
            debug_log(what, limit);
            return;
        }
        setup_peer_class();
    }
    auto* pc = m_ses.peer_classes().at(m_peer_class);
    // Compared in channel form, so 0, -1 and the largest int count as the same setting.
    if (pc != nullptr && pc->channel[std::size_t(channel)].throttle() != value)
    {
        state_updated();
        set_need_save_resume(resume_config_changed);
        pc->channel[std::size_t(channel)].set_limit(value);
    }
    debug_log(what, limit);
}

void torrent::set_upload_limit(int limit) { set_limit(0, limit); }

void torrent::set_download_limit(int limit) { set_limit(1, limit); }

// Turns the channel's 0 back into -1. After set_limit(0, 50000) upload_limit gives 50000; after
// set_limit(0, -1) it gives -1, whether or not a class exists.
int torrent::limit(int channel) const
{
    if (m_peer_class == peer_class_t{0}) return -1;
    auto const* pc = m_ses.peer_classes().at(m_peer_class);
    if (pc == nullptr) return -1;
    int const l = pc->channel[std::size_t(channel)].throttle();
    return l == 0 || l == std::numeric_limits<int>::max() ? -1 : l;
}

int torrent::upload_limit() const { return limit(0); }

int torrent::download_limit() const { return limit(1); }

void torrent::set_priority(int p)
{
    // Priority 1 does not create a class on its own, but it is written if one exists, so a raised
    // priority can be lowered again.
    if (p == 1 && m_peer_class == peer_class_t{0}) return;
    if (m_peer_class == peer_class_t{0}) setup_peer_class();
    if (auto* pc = m_ses.peer_classes().at(m_peer_class)) pc->priority = {p, p};
    state_updated();
}

void torrent::set_max_connections(int limit, bool state_update)
{
    if (limit < 1) limit = unlimited;
    limit = std::min(limit, unlimited);
    if (limit == m_max_connections) return;
    if (state_update) state_updated();
    m_max_connections = limit;
    update_want_peers();
    if (state_update && should_log()) debug_log("*** set-max-connections: %d", limit);
    // Surplus peers go even when state_update is false. With 60 peers and a new limit of 50, 10
    // are disconnected.
    if (num_peers() > limit)
        disconnect_peers(num_peers() - limit, errors::make_error_code(errors::too_many_connections));
    if (state_update) set_need_save_resume(resume_config_changed);
}

void torrent::set_max_uploads(int limit, bool state_update)
{
    if (limit <= 0) limit = unlimited;
    limit = std::min(limit, unlimited);
    if (limit == m_max_uploads) return;
    if (state_update) state_updated();
    m_max_uploads = limit;
    if (state_update)
    {
        if (should_log()) debug_log("*** set-max-uploads: %d", limit);
        set_need_save_resume(resume_config_changed);
    }
}

// The string goes to the session's settings and the torrent keeps no record of it, so the choice
// is not limited to this torrent's peers.
void torrent::use_interface(std::string net_interface)
{
    auto pack = std::make_shared<settings_pack>();
    pack->set_str(settings_pack::outgoing_interfaces, std::move(net_interface));
    m_ses.apply_settings_pack(std::move(pack));
}

int torrent::max_connections() const { return m_max_connections == unlimited ? -1 : m_max_connections; }

int torrent::max_uploads() const { return m_max_uploads == unlimited ? -1 : m_max_uploads; }

void torrent::update_auto_sequential()
{
    if (!settings().get_bool(settings_pack::auto_sequential))
    {
        m_auto_sequential = false;
        return;
    }
    int const peers = int(m_connections.size()) - int(m_peers_to_disconnect.size()) - m_num_connecting;
    int const seeds = m_num_seeds - m_num_connecting_seeds;
    int const downloaders = peers - seeds;
    // Needs 10 seeds and at least ten for every downloader. With 30 seeds, 3 downloaders turn it
    // on (30 >= 30) and 4 turn it off (30 < 40).
    m_auto_sequential = peers >= 10 && seeds >= 10 && seeds >= 10 * downloaders;
}

} // namespace quillon::aux
