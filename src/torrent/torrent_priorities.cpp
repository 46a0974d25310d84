// File and piece priorities of the torrent: queries, the disk's file-priority update and the
// piece priorities derived from it.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/storage_alerts.hpp"

namespace quillon::aux {

namespace {

// Values above top_priority are lowered to it, so an oversized request becomes the highest
// priority instead of being refused.
download_priority_t clamp_priority(download_priority_t p) { return std::min(p, top_priority); }

int as_int(download_priority_t p) { return static_cast<int>(static_cast<std::uint8_t>(p)); }

} // namespace

// Answers from the stored list, which does not yet show an update still in flight at the disk.
// Negative indices and, once metadata is known, pad files and indices past the last file read as
// dont_download. An index the list does not reach reads as default_priority.
download_priority_t torrent::file_priority(file_index_t f) const
{
    if (f < file_index_t(0)) return dont_download;
    if (m_torrent_file->is_valid())
    {
        file_storage const& fs = storage_layout();
        if (f >= fs.end_file() || fs.pad_file_at(f)) return dont_download;
    }
    auto const i = std::size_t(static_cast<int>(f));
    return i < m_file_priority.size() ? m_file_priority[i] : default_priority;
}

void torrent::file_priorities(std::vector<download_priority_t>& out) const
{
    out = m_file_priority;
    // The stored list can be shorter than the torrent, so with metadata the copy is sized to one
    // entry per file. Without metadata there is no file count to size it by.
    if (m_torrent_file->is_valid()) out.resize(std::size_t(m_torrent_file->num_files()), default_priority);
}

void torrent::prioritize_files(std::vector<download_priority_t> files)
{
    if (m_torrent_file->is_valid())
    {
        file_storage const& fs = storage_layout();
        // Sizing comes first so that the loop can index every file: for a torrent of four files, a
        // list of two gains two defaults and a list of six loses its last two.
        files.resize(std::size_t(fs.num_files()), default_priority);
        for (file_index_t f{0}; f < fs.end_file(); ++f)
        {
            auto& prio = files[std::size_t(static_cast<int>(f))];
            prio = fs.pad_file_at(f) ? dont_download : clamp_priority(prio);
        }
    }
    else
        std::ranges::transform(files, files.begin(), clamp_priority);
    // A whole new list supersedes the single-file changes still waiting. Left in the map, they
    // would be laid over this list when the running update completes.
    m_deferred_file_priorities.clear();

    if (m_updating_file_priority)
    {
        // The update in flight is followed by this one when it completes.
        for (std::size_t i = 0; i < files.size(); ++i) m_deferred_file_priorities[file_index_t(int(i))] = files[i];
        return;
    }
    store_file_priorities(std::move(files));
}

void torrent::set_file_priority(file_index_t f, download_priority_t prio)
{
    // Without metadata the list grows to the index given, so that index is bounded by what any
    // metadata can list.
    int const end = m_torrent_file->is_valid() ? m_torrent_file->num_files() : max_metadata_files;
    if (f < file_index_t(0) || f >= file_index_t(end)) return;
    prio = clamp_priority(prio);
    if (m_updating_file_priority)
    {
        // The map is keyed by file, so a second change to the same file during an update replaces
        // the first.
        m_deferred_file_priorities[f] = prio;
        return;
    }
    // The change is made on a copy because, with a storage, m_file_priority must keep the old
    // values until the disk reports what it applied.
    std::vector<download_priority_t> files = m_file_priority;
    auto const i = std::size_t(static_cast<int>(f));
    // Setting file 5 in a list of two grows it to six entries, with files 2 to 4 at the default.
    if (i >= files.size()) files.resize(i + 1, default_priority);
    files[i] = prio;
    store_file_priorities(std::move(files));
}

// Without a storage the list takes effect at once. With one, it goes to the disk thread first and
// reaches m_file_priority in on_file_priority().
void torrent::store_file_priorities(std::vector<download_priority_t> files)
{
    if (!m_storage)
    {
        m_file_priority = std::move(files);
        set_need_save_resume(resume_config_changed);
        return;
    }
    // From here until the completion handler runs, prioritize_files() and set_file_priority() only
    // record deferred changes, which keeps their updates to one at a time.
    m_updating_file_priority = true;
    m_ses.disk_thread().async_set_file_priority(
        m_storage.index(), std::move(files),
        [self = shared_from_this()](storage_error const& error, std::vector<download_priority_t> applied) {
            self->on_file_priority(error, std::move(applied));
        });
}

// Completes a disk update: adopts the list the disk reports, posts the outcome, then submits
// whatever was deferred meanwhile. The list is adopted on an error too, so the torrent follows the
// disk's answer and not the request.
void torrent::on_file_priority(storage_error const& error, std::vector<download_priority_t> applied)
{
    // Must be cleared before the call to prioritize_files() at the end, which would otherwise
    // defer the changes again instead of submitting them.
    m_updating_file_priority = false;
    if (applied != m_file_priority)
    {
        // Needs the list before the next line moves it away.
        update_piece_priorities(applied);
        m_file_priority = std::move(applied);
        set_need_save_resume(resume_config_changed);
        if (m_share_mode) rebalance_share_mode();
    }
    if (error)
    {
        if (alerts().should_post<file_error_alert>())
            alerts().emplace_alert<file_error_alert>(error.ec, resolve_filename(error.file()), error.operation,
                                                     alert_origin());
        set_error(error.ec, error.file());
        pause();
    }
    else if (alerts().should_post<file_prio_alert>())
        alerts().emplace_alert<file_prio_alert>(alert_origin());

    if (m_deferred_file_priorities.empty() || m_abort) return;
    // Deferred changes go on top of the priorities just adopted. If those cover two files and file
    // 4 is deferred, the list grows to five entries, files 2 and 3 get the default, and file 4 its
    // deferred value.
    std::vector<download_priority_t> next = m_file_priority;
    auto const largest = std::size_t(static_cast<int>(m_deferred_file_priorities.rbegin()->first));
    if (next.size() <= largest) next.resize(largest + 1, default_priority);
    for (auto const& [f, prio] : m_deferred_file_priorities) next[std::size_t(static_cast<int>(f))] = prio;
    // Clears the deferred map and may start another disk update, whose completion comes back
    // through on_file_priority().
    prioritize_files(std::move(next));
}

void torrent::update_piece_priorities(std::vector<download_priority_t> const& files)
{
    if (m_torrent_file->num_pieces() == 0) return;
    prioritize_pieces(file_priorities_to_piece_priorities(storage_layout(), files));
}

download_priority_t torrent::piece_priority(piece_index_t p) const
{
    // With no picker no piece has a priority of its own, so the default is the answer for any
    // index, even one out of range.
    if (!m_picker) return default_priority;
    if (p < piece_index_t(0) || p >= piece_index_t(m_picker->num_pieces())) return dont_download;
    return download_priority_t(std::uint8_t(m_picker->piece_priority(p)));
}

void torrent::piece_priorities(std::vector<download_priority_t>& out) const
{
    out.clear();
    if (!m_torrent_file->is_valid()) return;
    if (!m_picker)
    {
        out.resize(std::size_t(m_torrent_file->num_pieces()), default_priority);
        return;
    }
    out.reserve(std::size_t(m_picker->num_pieces()));
    for (piece_index_t p{0}; p < piece_index_t(m_picker->num_pieces()); ++p)
        out.push_back(download_priority_t(std::uint8_t(m_picker->piece_priority(p))));
}

void torrent::prioritize_pieces(std::vector<download_priority_t> const& pieces)
{
    if (!m_torrent_file->is_valid())
    {
        debug_log("*** PRIORITIZE_PIECES [ ignored. no metadata yet ]");
        return;
    }
    if (is_seed()) return;
    need_picker();
    // Read before any priority changes: update_peer_interest() compares it with the state
    // afterwards to detect the torrent becoming finished or unfinished.
    bool const was_finished = is_finished();
    bool moved = false;
    // Pieces past the end of a short list keep their priority, and surplus entries are ignored.
    int const n = std::min(int(pieces.size()), m_picker->num_pieces());
    for (piece_index_t p{0}; p < piece_index_t(n); ++p)
        moved |= m_picker->set_piece_priority(p, as_int(clamp_priority(pieces[std::size_t(int(p))])));
    update_gauge();
    update_want_tick();
    if (moved)
    {
        set_need_save_resume(resume_config_changed);
        update_peer_interest(was_finished);
        drop_unwanted_time_critical_pieces();
    }
    state_updated();
    update_state_list();
}

void torrent::prioritize_piece_list(std::vector<std::pair<piece_index_t, download_priority_t>> const& pieces)
{
    if (!m_torrent_file->is_valid() || is_seed()) return;
    need_picker();
    bool const was_finished = is_finished();
    bool moved = false;
    for (auto const& [p, prio] : pieces)
    {
        // Bad entries are skipped one by one and the rest still apply. A priority above the top is
        // dropped here, where prioritize_pieces() would lower it.
        if (p < piece_index_t(0) || p >= piece_index_t(m_picker->num_pieces()) || prio > top_priority) continue;
        moved |= m_picker->set_piece_priority(p, as_int(prio));
    }
    update_gauge();
    if (moved)
    {
        set_need_save_resume(resume_config_changed);
        update_peer_interest(was_finished);
    }
    state_updated();
}

void torrent::set_piece_priority(piece_index_t p, download_priority_t prio)
{
    if (!m_torrent_file->is_valid())
    {
        debug_log("*** SET_PIECE_PRIORITY [ idx: %d prio: %d ignored. no metadata yet ]", static_cast<int>(p),
                  as_int(prio));
        return;
    }
    if (is_seed() || p < piece_index_t(0) || p >= piece_index_t(m_torrent_file->num_pieces())) return;
    prio = clamp_priority(prio);
    need_picker();
    bool const was_finished = is_finished();
    bool const changed = m_picker->set_piece_priority(p, as_int(prio));
    update_gauge();
    if (!changed) return;
    update_peer_interest(was_finished);
    // Raising a piece, or lowering it to a value that still downloads, leaves it wanted, so the
    // time-critical list needs a pass only for dont_download.
    if (prio == dont_download) drop_unwanted_time_critical_pieces();
}

// Callers pass is_finished() as it was before they changed priorities. Peers are updated in every
// state, but the torrent itself changes state only while in a downloading state.
void torrent::update_peer_interest(bool was_finished)
{
    for (auto* c : m_connections) c->update_interest();
    if (!is_downloading_state(m_state))
    {
        debug_log("*** UPDATE_PEER_INTEREST [ skipping, state: %d ]", int(m_state));
        return;
    }
    bool const finished = is_finished();
    if (should_log())
        debug_log("*** UPDATE_PEER_INTEREST [ finished: %d was_finished %d ]", int(finished), int(was_finished));
    // Wanting a missing piece again takes a finished torrent back to downloading, and dropping the
    // last missing wanted piece finishes it. With both values equal nothing happens.
    if (was_finished && !finished)
        resume_download();
    else if (!was_finished && finished)
        become_finished();
}

} // namespace quillon::aux
