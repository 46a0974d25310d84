// The torrent's construction from its parameters, its start, storage, names and published metadata.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <string>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/hex.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

namespace {

// Stored activity totals fit 30 bits.
std::int32_t clamp_activity(std::int32_t seconds) { return std::clamp(seconds, 0, 0x3fffffff); }

// The web seeds of the metadata (unless overridden) and the params, in random order, each URL once.
std::list<web_seed_t> collect_web_seeds(torrent_info& ti, add_torrent_params const& p)
{
    std::vector<web_seed_entry> seeds;
    // Copied out of the metadata, so the slashes, the shuffle and the moves below leave the
    // torrent_info's own list as it was.
    if (!(p.flags & torrent_flags::override_web_seeds)) seeds = ti.web_seeds();
    bool const multi_file = ti.is_valid() && ti.num_files() > 1;
    for (std::string url : p.url_seeds)
    {
        // A seed of a multi-file torrent names a directory, to which file paths are appended.
        if (multi_file && (url.empty() || url.back() != '/')) url += '/';
        // Without valid metadata the URL is also recorded in ti itself, which is why ti is taken
        // non-const. With valid metadata ti is left alone.
        if (!ti.is_valid()) ti.add_url_seed(url);
        seeds.emplace_back(std::move(url));
    }
    // Shuffled before the duplicates go: the loop below keeps the first entry of a URL in this
    // random order and drops later ones, together with their auth and headers. Entries are
    // compared by URL alone.
    std::shuffle(seeds.begin(), seeds.end(), random_engine());
    std::list<web_seed_t> list;
    for (web_seed_entry& e : seeds)
    {
        auto const same = [&e](web_seed_t const& w) { return w.url == e.url; };
        if (std::none_of(list.begin(), list.end(), same))
            list.emplace_back(std::move(e.url), std::move(e.auth), std::move(e.headers));
    }
    return list;
}

} // namespace

// A range test on the numeric values of the states: it rests on their order in the enum, and both
// ends count, so seeding is included. A state added between the two ends would pass as well.
bool is_downloading_state(int state) noexcept
{
    return state >= torrent_status::downloading_metadata && state <= torrent_status::seeding;
}

// Adds the current run to the stored total without writing anything back, so it can be asked any
// number of times. With a total of 100 and a start 50 seconds ago it gives 150 while running and
// 100 once stopped; whoever clears running must first add the run to total.
std::int32_t activity_time::seconds(time_point32 now) const noexcept
{
    return running ? total + std::int32_t((now - start).count()) : total;
}

// Sets up the object's own state from the params. What needs a weak pointer to the torrent, such
// as announcing, waits for start(), because weak_from_this() gives nothing until a shared_ptr owns
// the object. The params are read in place throughout and are moved away near the end, so new code
// that reads p belongs before that move.
torrent::torrent(session_interface& ses, bool session_paused, add_torrent_params&& p)
    : m_ses(ses),
      m_announcer(ses, *this, p.trackerid),
      m_inactivity_timer(ses.get_context()),
      m_save_path(normalize_path(complete_path(p.save_path))),
      m_part_file_dir(normalize_path(p.part_file_dir)),
      m_added_time(p.added_time != 0 ? p.added_time : posix_time_now()),
      m_completed_time(p.completed_time),
      m_last_seen_complete(p.last_seen_complete),
      m_swarm_last_seen_complete(p.last_seen_complete),
      m_info_hash(p.info_hashes),
      m_comment(p.comment),
      m_created_by(p.created_by),
      m_creation_date(p.creation_date),
      m_peer_id(generate_peer_id(ses.settings())),
      m_upload_mode_time(steady_clock_now()),
      m_connect_boost_counter(ses.settings().get_int(settings_pack::torrent_connect_boost)),
      m_last_download(posix_to_steady_seconds(p.last_download)),
      m_last_upload(posix_to_steady_seconds(p.last_upload)),
      m_userdata(p.user_data),
      m_storage_mode(p.storage_mode)
{
    m_upload_mode = bool(p.flags & torrent_flags::upload_mode);
    m_paused = bool(p.flags & torrent_flags::paused);
    m_session_paused = session_paused;
    m_share_mode = bool(p.flags & torrent_flags::share_mode);
    m_state_subscription = bool(p.flags & torrent_flags::update_subscribe);
    // The three announce switches begin as the opposite of the torrent's own pause, so m_paused
    // must be set above. The session's pause is kept apart in m_session_paused and does not clear
    // them.
    m_announcer.set_announce_to_trackers(!m_paused);
    m_announce_to_lsd = !m_paused;
    m_announce_to_dht = !m_paused;
    m_sequential_download = bool(p.flags & torrent_flags::sequential_download);
    m_super_seeding = bool(p.flags & torrent_flags::super_seeding);
    m_stop_when_ready = bool(p.flags & torrent_flags::stop_when_ready);
    m_enable_dht = !(p.flags & torrent_flags::disable_dht);
    m_enable_lsd = !(p.flags & torrent_flags::disable_lsd);
    m_enable_pex = !(p.flags & torrent_flags::disable_pex);
    m_i2p = bool(p.flags & torrent_flags::i2p);
    m_apply_ip_filter = bool(p.flags & torrent_flags::apply_ip_filter);
    m_auto_managed = bool(p.flags & torrent_flags::auto_managed);

    if (p.flags & torrent_flags::need_save_resume) m_need_save_resume_data |= resume_metadata_changed;
    if (!m_apply_ip_filter) m_ses.stats_counters().inc_stats_counter(counters::non_filter_torrents, 1);

    // The metadata, or a stand-in holding only the info-hashes until it arrives.
    m_torrent_file = p.ti ? p.ti : std::make_shared<torrent_info>(m_info_hash);
    take_remapped_layout();
    if (m_torrent_file->is_valid())
    {
        // torrent_file_copy() reads this pointer under the same mutex. Both pointers share one
        // torrent_info, and the copy stays null while there is no valid metadata.
        std::lock_guard<std::mutex> l(m_torrent_file_mutex);
        m_torrent_file_copy = m_torrent_file;
    }
    if (m_torrent_file->is_i2p()) m_i2p = true;

    if (m_torrent_file->is_valid())
    {
        // Must come before load_resume_merkle_trees(), which fills the trees made here. An error
        // thrown from it ends the construction, and then the destructor does not run.
        load_piece_layers();
        m_size_on_disk = m_torrent_file->size_on_disk();
    }

    m_web_seeds = collect_web_seeds(*m_torrent_file, p);

    if (!(p.flags & torrent_flags::override_trackers))
        for (auto const& e : m_torrent_file->trackers()) trackers().add_tracker(e);
    // Trackers and tiers are walked side by side. Three URLs with tiers 0 and 2 get 0, 2 and 2;
    // with no tiers at all each gets 0.
    std::int32_t tier = 0;
    auto tier_it = p.tracker_tiers.begin();
    for (auto const& url : p.trackers)
    {
        if (url.empty()) continue;
        // When the tiers run out, the last one read goes on.
        if (tier_it != p.tracker_tiers.end()) tier = *tier_it++;
        announce_entry e(url);
        e.tier = std::uint8_t(tier);
        e.fail_limit = 0;
        e.source = p.ti ? source_torrent : source_magnet_link;
        // A tracker the list accepted is also recorded in the torrent_info while that has no valid
        // metadata, as collect_web_seeds() does with URLs.
        if (trackers().add_tracker(e) && !m_torrent_file->is_valid())
            m_torrent_file->add_tracker(e.url, e.tier, tracker_source(e.source));
    }
    if (settings().get_bool(settings_pack::prefer_udp_trackers)) trackers().prefer_udp();

    if (m_torrent_file->is_valid())
    {
        // Seed mode claims that all the data is there, so it takes more than the flag: one file or
        // piece with priority dont_download, or a have_pieces with a gap, turns it off. File
        // priorities of 4 and 0 are enough for that. Empty lists raise no objection.
        auto const is_zero = [](download_priority_t prio) { return prio == dont_download; };
        m_seed_mode = bool(p.flags & torrent_flags::seed_mode) && std::ranges::none_of(p.file_priorities, is_zero)
                      && std::ranges::none_of(p.piece_priorities, is_zero)
                      && (p.have_pieces.empty() || p.have_pieces.all_set());
        m_connections_initialized = true;
    }
    else if (!p.name.empty())
        m_name = std::make_unique<std::string>(p.name);

    m_file_priority = p.file_priorities;
    if (m_seed_mode)
    {
        // One bit per piece in each, all clear at first. Outside seed mode they are not sized
        // here, so check m_seed_mode before indexing them.
        m_verified.resize(m_torrent_file->num_pieces(), false);
        m_verifying.resize(m_torrent_file->num_pieces(), false);
    }

    m_total_uploaded = p.total_uploaded;
    m_total_downloaded = p.total_downloaded;
    // One reading of the clock serves all three counters. They begin stopped, with the stored
    // total cut to 0 to 0x3fffffff: -5 becomes 0, and the largest total still leaves about 34
    // years of seconds before an int32 overflows.
    time_point32 const now = steady_clock_now();
    m_active_time = {clamp_activity(p.active_time), now, false};
    m_seeding_time = {clamp_activity(p.seeding_time), now, false};
    m_finished_time = {clamp_activity(p.finished_time), now, false};
    // A completion time before the added time is raised to it: added at 1000 and completed at 900
    // gives 1000. A value of 0 means no completion time and stays 0.
    if (m_completed_time != 0 && m_completed_time < m_added_time) m_completed_time = m_added_time;

    if (m_torrent_file->is_valid() && m_torrent_file->v2() && !p.file_trees.empty()) load_resume_merkle_trees(p);
    if (m_torrent_file->is_valid())
        m_ses.stats_counters().inc_stats_counter(counters::num_total_pieces_added, m_torrent_file->num_pieces());

    // From here on p is moved from. start() reads the peers, limits and certificate from this
    // stored object instead.
    m_add_torrent_params = std::make_unique<add_torrent_params>(std::move(p));
    update_activity_times();
}

torrent::~torrent()
{
    // Freed anywhere else, it races the network thread on what it gives back as it goes (its peer
    // entries' pool, its connections).
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    for (auto* c : m_connections) m_ses.close_connection(c);
    // Signalling outlives us while its timers wait; it must not reach back into a torrent never aborted.
    if (m_rtc_signaling) m_rtc_signaling->close();
}

// Builds m_merkle_trees with one entry per file, in file order, so that a file's index is also its
// tree's index. Without a v2 hash the list stays empty, which load_resume_merkle_trees() allows
// for.
void torrent::load_piece_layers()
{
    if (m_info_hash.v2.is_all_zeros()) return;
    file_storage const& fs = m_torrent_file->layout();
    m_merkle_trees.reserve(std::size_t(fs.num_files()));
    bool every_file_had_a_layer = true;
    for (file_index_t f{0}; f < file_index_t(fs.num_files()); ++f)
    {
        if (fs.pad_file_at(f) || fs.file_size(f) == 0)
        {
            // An empty tree holds the place of a pad file or an empty file; leaving it out would
            // shift the trees of the files after it.
            m_merkle_trees.emplace_back();
            continue;
        }
        auto& tree = m_merkle_trees.emplace_back(fs.file_num_blocks(f), fs.blocks_per_piece(), fs.root_ptr(f));
        auto const layer = m_torrent_file->piece_layer(f);
        if (layer.empty())
        {
            // A missing layer is no error: the tree stays, made from the file's root, but the
            // layers as a whole then do not count as validated.
            every_file_had_a_layer = false;
            continue;
        }
        if (!tree.set_piece_layer(layer))
        {
            // The layer was refused, so the tree is emptied before the error goes out. The files
            // after this one get no tree.
            tree = merkle_tree();
            m_piece_layers_validated = false;
            throw_error(errors::torrent_invalid_piece_layer);
        }
    }
    m_piece_layers_validated = m_torrent_file->has_piece_layers() && every_file_had_a_layer;
    // The layers given have been handed to the trees by now, so the metadata need not keep its
    // own.
    m_torrent_file->free_piece_layers();
}

void torrent::load_resume_merkle_trees(add_torrent_params& p)
{
    file_storage const& fs = m_torrent_file->layout();
    for (file_index_t f{0}; f < file_index_t(fs.num_files()); ++f)
    {
        auto const i = std::size_t(static_cast<int>(f));
        // The resume data may list fewer files than the torrent has. The files past its end keep
        // the trees load_piece_layers() gave them.
        if (i >= p.file_trees.size() || i >= m_merkle_trees.size()) break;
        if (fs.pad_file_at(f) || fs.file_size(f) == 0) continue;
        bitfield const verified = i < p.file_verified_leaves.size() ? p.file_verified_leaves[i] : bitfield();
        // A mask that is present and not empty says which form the stored tree has: with one it is
        // loaded as sparse, without one as a full tree.
        if (i < p.file_tree_masks.size() && !p.file_tree_masks[i].empty())
            m_merkle_trees[i].load_sparse_tree(p.file_trees[i], p.file_tree_masks[i], verified);
        else
            m_merkle_trees[i].load_tree(p.file_trees[i], verified);
    }
    // The constructor stores p in the torrent after this call; emptied here, the stored params do
    // not carry the hashes a second time.
    p.file_trees = {};
    p.file_tree_masks = {};
    p.file_verified_leaves = {};
}

// The second half of the setup, run on the network thread after construction. It applies the
// limits, peers and certificate from the stored params first, then sets the torrent going: without
// metadata it starts announcing at once, with metadata it goes through init(), since
// start_announcing() turns back until the files are checked.
void torrent::start()
{
    QUILLON_ASSERT_NETWORK_THREAD(m_ses);
    update_want_tick();
    if (auto const* p = m_add_torrent_params.get())
    {
        // Rejected resume data is reported, but does not stop the torrent from starting.
        if (p->resume_error && alerts().should_post<fastresume_rejected_alert>())
            alerts().emplace_alert<fastresume_rejected_alert>(alert_origin(), p->resume_error, "",
                                                              operation_t::unknown);
        // Anything below 1 means no limit and becomes 0xffffff, which is also the ceiling: -1
        // gives 16777215, 8 stays 8.
        m_max_uploads = p->max_uploads < 1 ? 0xffffff : std::min(p->max_uploads, 0xffffff);
        set_max_connections(p->max_connections, false);
        // Here 0 stands for no limit, so values below 1 and the largest int both become 0. The
        // torrent gets a peer class of its own here when at least one direction has a real limit.
        auto const limit = [](int l) { return l < 1 || l == std::numeric_limits<int>::max() ? 0 : l; };
        int const up = limit(p->upload_limit);
        int const down = limit(p->download_limit);
        if (up != 0 || down != 0)
        {
            // Comes before the lookup, which goes by m_peer_class.
            setup_peer_class();
            auto* pc = m_ses.peer_classes().at(m_peer_class);
            pc->channel[0].set_limit(up);
            pc->channel[1].set_limit(down);
        }
        // The peers are added whether or not logging is on; the string returned is used just for
        // the log line below.
        std::string const added = add_resume_peers(p->peers);
        if (!p->peers.empty()) connect_boost_candidates();
        // A magnet link is an SSL torrent from the start, before its metadata names a certificate.
        if (!p->root_certificate.empty())
        {
            m_ssl_torrent = true;
            init_ssl(p->root_certificate);
        }
        if (!p->peers.empty() && should_log())
            debug_log("add_torrent add_peer() [ %s] connect-candidates: %d", added.c_str(),
                      m_peer_list ? m_peer_list->num_connect_candidates() : -1);
    }

    if (should_log())
    {
        torrent_flags_t const given = m_add_torrent_params ? m_add_torrent_params->flags : torrent_flags_t{};
        auto const word = [](bool on, char const* w) { return on ? w : ""; };
        debug_log("creating torrent: %s max-uploads: %d max-connections: %d upload-limit: %d download-limit: %d "
                  "flags: %s%s%s%s%s%s%s%s%s%s%s%s save-path: %s part-file-path: %s",
                  metadata_name().c_str(), m_max_uploads, m_max_connections, upload_limit(), download_limit(),
                  word(m_seed_mode, "seed-mode "), word(m_upload_mode, "upload-mode "),
                  word(m_share_mode, "share-mode "), word(m_apply_ip_filter, "apply-ip-filter "),
                  word(m_paused, "paused "), word(m_auto_managed, "auto-managed "),
                  word(m_state_subscription, "update-subscribe "), word(m_super_seeding, "super-seeding "),
                  word(m_sequential_download, "sequential-download "),
                  word(bool(given & torrent_flags::override_trackers), "override-trackers "),
                  word(bool(given & torrent_flags::override_web_seeds), "override-web-seeds "),
                  word(m_ssl_torrent, "ssl-torrent "), m_save_path.c_str(), m_part_file_dir.c_str());
    }

    update_gauge();
    update_want_peers();
    update_want_scrape();
    update_state_list();

    if (!m_torrent_file->is_valid())
    {
        set_state(torrent_status::downloading_metadata);
        start_announcing();
    }
    else
        init();
}

alert_manager& torrent::alerts() const { return m_ses.alerts(); }

session_settings const& torrent::settings() const { return m_ses.settings(); }

info_hash_t torrent::info_hashes() const
{
    // The hashes are returned by value, so the copy is finished before the lock is released.
    std::lock_guard<std::mutex> l(m_torrent_file_mutex);
    return m_info_hash;
}

std::shared_ptr<torrent_info const> torrent::torrent_file_copy() const
{
    std::lock_guard<std::mutex> l(m_torrent_file_mutex);
    return m_torrent_file_copy;
}

std::vector<open_file_state> torrent::open_files() const { return m_storage.open_files(m_ses.disk_thread()); }

std::string const& torrent::metadata_name() const noexcept
{
    // The function returns a reference, so the empty name needs an object that outlives the call.
    static std::string const none;
    return m_torrent_file->is_valid() ? m_torrent_file->orig_files().name() : none;
}

std::string const& torrent::name() const noexcept
{
    // Valid metadata wins over the name from the params. With neither, the result is the empty
    // string from metadata_name().
    return m_torrent_file->is_valid() || !m_name ? metadata_name() : *m_name;
}

torrent_alert_origin torrent::alert_origin() const { return torrent_alert_origin(get_handle(), name(), m_info_hash); }

void torrent::set_added(bool a)
{
    m_added = a;
    update_gauge();
}

} // namespace quillon::aux
