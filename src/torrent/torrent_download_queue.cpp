// The torrent's pieces in progress block by block, its bytes per file, its piece availability,
// and the alerts that carry them and its status.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

namespace {

// Fills one partial_piece_info per download entry, each with the next slice of `blocks`, which
// holds blocks per piece records per entry.
void fill_download_queue(piece_picker const& picker, torrent_info const& ti, int block_size,
                         std::span<block_info> blocks, std::vector<piece_picker::download_entry> const& entries,
                         std::vector<partial_piece_info>& out)
{
    out.reserve(entries.size());
    int const per_piece = picker.blocks_per_piece();
    std::size_t slice = 0;
    for (auto const& entry : entries)
    {
        partial_piece_info& info = out.emplace_back();
        info.piece_index = entry.piece;
        info.blocks_in_piece = picker.blocks_in_piece(entry.piece);
        info.finished = entry.finished;
        info.writing = entry.writing;
        info.requested = entry.requested;
        // A pointer into the caller's vector, so `blocks` must have its full size before this runs
        // and must not be reallocated while `out` is in use.
        info.blocks = blocks.data() + slice;
        // Advances by the full blocks per piece even after a shorter piece. With 4 per piece, the
        // third entry starts at 8 whatever the first two hold, and unused records at the end of a
        // slice keep their defaults.
        slice += std::size_t(per_piece);

        // A torrent with v1 hashes, hybrids included, takes its piece size from the v1 view. One
        // with v2 hashes alone takes it from the layout's v2 size.
        int const piece_size =
            ti.info_hashes().has_v1() ? ti.piece_size(entry.piece) : ti.layout().piece_size_v2(entry.piece);
        auto const states = picker.blocks_of(entry);
        for (int j = 0; j < info.blocks_in_piece; ++j)
        {
            auto const& state = states[std::size_t(j)];
            block_info& b = info.blocks[j];
            b = block_info();
            b.state = state.state;
            // The last block holds what the others leave. With a 40000-byte piece and 16384-byte
            // blocks, block 2 gets 40000 - 32768 = 7232.
            b.block_size = std::uint32_t(j == info.blocks_in_piece - 1 ? piece_size - j * block_size : block_size);
            b.num_peers = state.num_peers;
            bool const arrived =
                state.state == piece_picker::block_writing || state.state == piece_picker::block_finished;
            // A block that is being written or is finished has arrived in full. A requested one
            // counts the bytes received so far, and a block in another state keeps the default
            // progress.
            if (arrived)
                b.bytes_progress = b.block_size;
            else if (state.state == piece_picker::block_requested)
                b.bytes_progress = std::uint32_t(requested_block_bytes(state, piece_block{entry.piece, j}));
            if (state.peer == nullptr) continue;
            // A peer that has disconnected is still named, by the address in its list entry.
            b.set_peer(state.peer->connection ? state.peer->connection->remote() : state.peer->ip());
        }
    }
}

// Pieces shorter than the default block are one block each, so the block size shrinks to the piece
// length. A length of 0 or less, or above the default, gives the default.
int queue_block_size(torrent_info const& ti)
{
    int const length = ti.piece_length();
    return length >= 1 && length <= piece_picker::default_block_size ? length : piece_picker::default_block_size;
}

} // namespace

// Each entry in `out` points into `blocks`, so the caller has to keep both together. Both come
// back empty without metadata, without a picker or with no piece in progress.
void torrent::get_download_queue(std::vector<partial_piece_info>& out, std::vector<block_info>& blocks) const
{
    out.clear();
    blocks.clear();
    if (!m_torrent_file->is_valid() || !m_picker) return;
    auto const entries = m_picker->download_queue();
    if (entries.empty()) return;
    // Sized once, before any pointer into it is taken.
    blocks.resize(std::size_t(m_picker->blocks_per_piece()) * entries.size());
    fill_download_queue(*m_picker, *m_torrent_file, queue_block_size(*m_torrent_file), blocks, entries, out);
}

void torrent::piece_availability(std::vector<int>& out) const
{
    out.clear();
    if (m_picker) m_picker->availability(out);
}

void torrent::get_file_progress(std::vector<std::int64_t>& out, file_progress_flags_t flags) const
{
    out.clear();
    if (!m_torrent_file->is_valid()) return;
    file_storage const& fs = m_torrent_file->files();
    // A seed has released its progress table: every file is whole.
    if (is_seed())
    {
        out.reserve(std::size_t(fs.num_files()));
        for (file_index_t f(0); f < fs.end_file(); ++f) out.push_back(fs.file_size(f));
        return;
    }
    // With no piece held, or no table to export, each file starts from zero, so the result still
    // has one entry per file.
    if (m_picker && m_picker->num_have() > 0 && !m_file_progress.empty())
        m_file_progress.export_progress(out);
    else
        out.assign(std::size_t(fs.num_files()), 0);
    // Pieces in progress are added on top of the whole ones unless the caller asked for piece
    // granularity.
    if (!(flags & piece_granularity) && m_picker) add_partial_pieces(*m_picker, fs, out);
}

// Without metadata the alert is still posted, with an empty list.
void torrent::post_file_progress(file_progress_flags_t flags)
{
    std::vector<std::int64_t> progress;
    get_file_progress(progress, flags);
    alerts().emplace_alert<file_progress_alert>(alert_origin(), std::move(progress));
}

void torrent::post_status(status_flags_t flags)
{
    // The alert carries a list of statuses, so this torrent's goes in a list of one.
    std::vector<torrent_status> st(1);
    status(&st.front(), flags);
    alerts().emplace_alert<state_update_alert>(std::move(st));
}

void torrent::post_download_queue()
{
    // Unlike the file progress and availability requests, this one posts no alert when there is no
    // metadata.
    if (!m_torrent_file->is_valid()) return;
    std::vector<partial_piece_info> pieces;
    std::vector<block_info> blocks;
    get_download_queue(pieces, blocks);
    // Both vectors go to the alert because the pieces point into the blocks. Moving a vector keeps
    // its elements at the same address, so those pointers hold.
    alerts().emplace_alert<piece_info_alert>(alert_origin(), std::move(pieces), std::move(blocks));
}

// Without a picker the alert still goes out, with an empty list.
void torrent::post_piece_availability()
{
    std::vector<int> availability;
    piece_availability(availability);
    alerts().emplace_alert<piece_availability_alert>(alert_origin(), std::move(availability));
}

} // namespace quillon::aux
