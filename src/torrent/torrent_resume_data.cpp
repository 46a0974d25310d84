// The torrent's resume data: the parameters that add it again in its current state.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/storage_alerts.hpp"

namespace quillon::aux {

namespace {

// Peers written to resume data, at most; never-connected ones fill up to this.
constexpr std::size_t max_resume_peers = 100;
constexpr int unreported_scrape_count = 0xffffff;

} // namespace

// Fills the caller's parameters without changing the torrent. Fields with nothing to record are
// mostly left as they came in, so the caller should pass a fresh object, as save_resume_data()
// does.
void torrent::write_resume_data(quillon::resume_data_flags_t flags, add_torrent_params& ret) const
{
    ret.version = version_num;
    ret.storage_mode = m_storage_mode;
    ret.total_uploaded = m_total_uploaded;
    ret.total_downloaded = m_total_downloaded;
    // One reading of the clock serves all three durations, so they describe the same instant.
    time_point32 const now = steady_clock_now();
    ret.active_time = m_active_time.seconds(now);
    ret.finished_time = m_finished_time.seconds(now);
    ret.seeding_time = m_seeding_time.seconds(now);
    ret.last_seen_complete = m_last_seen_complete;
    ret.last_upload = steady_to_posix_seconds(m_last_upload);
    ret.last_download = steady_to_posix_seconds(m_last_download);
    // Saved as the torrent stores them, 24 bits with all ones for a count no tracker reported.
    auto const stored = [](int count) { return count < 0 ? unreported_scrape_count : count; };
    ret.num_complete = stored(m_announcer.scrape_complete());
    ret.num_incomplete = stored(m_announcer.scrape_incomplete());
    ret.num_downloaded = stored(m_announcer.scrape_downloaded());
    ret.flags = this->flags();
    ret.added_time = m_added_time;
    ret.completed_time = m_completed_time;
    ret.save_path = m_save_path;
    ret.part_file_dir = m_part_file_dir;
    ret.comment = m_comment;
    ret.created_by = m_created_by;
    ret.creation_date = m_creation_date;

    bool const has_metadata = m_torrent_file->is_valid();
    ret.info_hashes = m_info_hash;
    // A torrent added by info-hash alone, with no name, leaves the one the caller gave.
    if (has_metadata || m_name) ret.name = name();
    ret.info_hash = m_info_hash.get_best();
    // The metadata is shared with the record, not copied, and only when the caller asked for it.
    if (has_metadata && (flags & save_info_dict)) ret.ti = m_torrent_file;

    if (m_picker)
    {
        // Rounds up so that a partial last block gets a bit: a piece of two and a half blocks
        // needs three.
        int const blocks_per_piece =
            (m_torrent_file->piece_length() + piece_picker::default_block_size - 1) / piece_picker::default_block_size;
        for (auto const& entry : m_picker->download_queue())
        {
            // A piece with blocks merely requested has no data worth recording. One with blocks
            // still being written passes this test, but the loop below sets bits for finished
            // blocks only.
            if (entry.finished + entry.writing == 0) continue;
            bitfield finished(blocks_per_piece, false);
            auto const blocks = m_picker->blocks_of(entry);
            // Bounded by both sizes, since the last piece of a torrent can have fewer blocks than
            // the bitfield has bits. The bits beyond its end stay false.
            for (std::size_t b = 0; b < blocks.size() && int(b) < blocks_per_piece; ++b)
                if (blocks[b].state == piece_picker::block_finished) finished.set_bit(int(b));
            ret.unfinished_pieces.emplace(entry.piece, std::move(finished));
        }
    }

    ret.trackers.clear();
    ret.tracker_tiers.clear();
    m_announcer.trackers().for_each([&](tracker_entry const& e) {
        ret.trackers.push_back(e.url);
        ret.tracker_tiers.push_back(e.tier);
    });
    ret.url_seeds.clear();
    // Removed and ephemeral web seeds stay out, so they do not return when the torrent is added
    // again.
    for (auto const& seed : m_web_seeds)
        if (!seed.removed && !seed.ephemeral) ret.url_seeds.push_back(seed.url);
    if (m_add_torrent_params) ret.dht_nodes = m_add_torrent_params->dht_nodes;

    // How many leading pieces the record can speak for. A check stopped at piece 40 of 100 gives
    // 40, a completed check gives 100, and files not checked give 0, which leaves have_pieces
    // unset.
    int const checked = m_state == torrent_status::checking_files ? m_num_checked_pieces
                        : m_files_checked                         ? m_torrent_file->num_pieces()
                                                                  : 0;
    if (checked > 0 && has_metadata)
    {
        // A piece that passed its check counts once it is on disk too: a write may still fail.
        if (is_seed() && !(m_picker && m_picker->has_unwritten_passed_piece()))
            ret.have_pieces.resize(checked, true);
        else if (m_picker)
        {
            // Starts with every bit clear and sets those the picker has, so a missing piece is
            // recorded as missing and not left out.
            ret.have_pieces.resize(checked, false);
            for (piece_index_t p{0}; p < piece_index_t(checked); ++p)
                if (m_picker->is_had(p)) ret.have_pieces.set_bit(p);
        }
        // Seed mode takes the files as complete, so the pieces that have really been hashed are
        // recorded separately.
        if (m_seed_mode)
        {
            ret.verified_pieces.resize(m_verified.size(), false);
            for (int i = 0; i < m_verified.size(); ++i)
                if (m_verified.get_bit(i)) ret.verified_pieces.set_bit(piece_index_t(i));
        }
    }
    if (has_metadata) ret.renamed_files = m_renamed_files.export_filenames(storage_layout());
    // Without the metadata in the record, the writer still keeps a rename of any of the files.
    ret.num_files = has_metadata ? storage_layout().num_files() : 0;

    if (m_peer_list)
    {
        // Peers connected to before go straight into the record, while the others wait here to
        // fill the remaining places.
        std::vector<torrent_peer const*> never_connected;
        for (torrent_peer const* e : *m_peer_list)
        {
            if (e->is_i2p) continue;
            // Tested before the connectable and failure filters, so a ban is recorded whatever
            // else is known about the peer.
            if (e->banned)
            {
                ret.banned_peers.push_back(e->ip());
                continue;
            }
            // Peers that cannot be connected to, have failed, or have lost trust are not worth a
            // place in the record.
            if (!e->connectable || e->failcount > 0 || e->trust_points < 0) continue;
            if (e->last_connected == 0)
            {
                if (never_connected.size() < max_resume_peers) never_connected.push_back(e);
                continue;
            }
            ret.peers.push_back(e->ip());
        }
        // With 30 peers already in the record, up to 70 never-connected ones are added. With 100
        // or more, none are.
        if (ret.peers.size() < max_resume_peers)
        {
            // Shuffled so that the order of the peer list does not decide which of the collected
            // peers get the remaining places.
            std::shuffle(never_connected.begin(), never_connected.end(), random_engine());
            for (torrent_peer const* e : never_connected)
            {
                if (ret.peers.size() >= max_resume_peers) break;
                ret.peers.push_back(e->ip());
            }
        }
    }

    ret.upload_limit = upload_limit();
    ret.download_limit = download_limit();
    ret.max_connections = m_max_connections;
    ret.max_uploads = m_max_uploads;
    // An empty list means nothing was set, and seed mode takes every file as complete, so neither
    // writes file priorities.
    if (!m_file_priority.empty() && !m_seed_mode) ret.file_priorities = m_file_priority;

    if (has_metadata && m_picker)
    {
        std::vector<download_priority_t> pieces;
        piece_priorities(pieces);
        // A list of nothing but defaults says no more than a missing one, so it is left out.
        if (std::ranges::any_of(pieces, [](download_priority_t p) { return p != default_priority; }))
            ret.piece_priorities = std::move(pieces);
    }

    if (has_metadata && m_torrent_file->v2())
    {
        file_storage const& fs = m_torrent_file->layout();
        ret.file_trees.clear();
        ret.file_tree_masks.clear();
        ret.file_verified_leaves.clear();
        for (std::size_t i = 0; i < m_merkle_trees.size(); ++i)
        {
            // The three lists run parallel to the file indices. A pad file therefore gets empty
            // entries: skipping it would shift the trees of all later files by one.
            if (fs.pad_file_at(file_index_t(int(i))))
            {
                ret.file_trees.emplace_back();
                ret.file_tree_masks.emplace_back();
                ret.file_verified_leaves.emplace_back();
                continue;
            }
            // Nodes and mask belong together: the sparse vector holds only some of the tree's
            // nodes, and the mask tells which.
            auto [nodes, mask] = m_merkle_trees[i].build_sparse_vector();
            ret.file_trees.push_back(std::move(nodes));
            ret.file_tree_masks.push_back(std::move(mask));
            ret.file_verified_leaves.push_back(m_merkle_trees[i].verified_leafs());
        }
    }
}

// Each path ends by posting one alert without asking should_post, so a caller can count requests
// against answers.
void torrent::save_resume_data(quillon::resume_data_flags_t flags)
{
    if (m_abort)
    {
        alerts().emplace_alert<save_resume_data_failed_alert>(alert_origin(),
                                                              errors::make_error_code(errors::torrent_removed));
        return;
    }
    // The condition flags share their bit positions with m_need_save_resume_data. A save runs if
    // at least one requested kind of change is pending, and with no condition it always runs.
    auto const conditions = static_cast<std::uint8_t>(flags & only_if_modified);
    if (conditions != 0 && (m_need_save_resume_data & conditions) == 0)
    {
        alerts().emplace_alert<save_resume_data_failed_alert>(
            alert_origin(), errors::make_error_code(errors::resume_data_not_modified));
        return;
    }
    // Cleared as the snapshot is taken, so a later change marks the torrent as modified again. A
    // refused request returns above and keeps the marks.
    m_need_save_resume_data = 0;
    state_updated();
    if ((flags & flush_disk_cache) && m_storage)
    {
        // Only queued: the record below is built without waiting for the release, and its
        // completion needs no action.
        m_ses.disk_thread().async_release_files(m_storage.index(), [] {});
    }
    add_torrent_params p;
    write_resume_data(flags, p);
    alerts().emplace_alert<save_resume_data_alert>(std::move(p), alert_origin());
}

} // namespace quillon::aux
