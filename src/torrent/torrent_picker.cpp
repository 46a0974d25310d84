// The torrent's piece picker: made on first need with the file priorities, freed once every piece
// is had and written, and the piece counts read from it.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// The suggest_mode value that suggests pieces from the read cache, which reads the picker.
constexpr int suggest_read_cache = 1;

} // namespace

std::vector<download_priority_t>
torrent::file_priorities_to_piece_priorities(file_storage const& files,
                                             std::vector<download_priority_t> const& priorities)
{
    std::vector<download_priority_t> pieces(std::size_t(files.num_pieces()), dont_download);
    int const piece_length = files.piece_length();
    for (file_index_t f{0}; f < files.end_file(); ++f)
    {
        std::int64_t const size = files.file_size(f);
        if (size == 0 || files.pad_file_at(f)) continue;
        auto const i = std::size_t(static_cast<int>(f));
        download_priority_t const prio = i < priorities.size() ? priorities[i] : default_priority;
        if (prio == dont_download) continue;
        std::int64_t const offset = files.file_offset(f);
        auto const first = std::size_t(offset / piece_length);
        auto const last = std::size_t((offset + size - 1) / piece_length);
        for (std::size_t p = first; p <= last && p < pieces.size(); ++p) pieces[p] = std::max(pieces[p], prio);
    }
    return pieces;
}

void torrent::need_picker()
{
    if (m_picker) return;
    auto picker = std::make_unique<piece_picker>(m_torrent_file->total_size(), m_torrent_file->piece_length());
    if (m_have_all) picker->mark_all_had();
    if (!m_file_priority.empty())
    {
        auto const prio = file_priorities_to_piece_priorities(m_torrent_file->files(), m_file_priority);
        for (std::size_t p = 0; p < prio.size(); ++p)
            picker->set_piece_priority(piece_index_t(int(p)), static_cast<std::uint8_t>(prio[p]));
    }
    // Also for a picker made again after a seed released one: padding is never downloaded.
    account_pad_files(*picker);
    if (m_file_progress.empty()) m_file_progress.init(*picker, m_torrent_file->files());
    m_picker = std::move(picker);
    update_gauge();
    // A picker made late, such as a seed's for its suggestions, starts from what the connected
    // peers already announced; later announcements reach it as they come.
    for (peer_connection_interface const* c : m_connections)
        if (!c->is_disconnecting()) m_picker->add_availability(c->have_pieces());
}

void torrent::account_pad_files(piece_picker& picker)
{
    m_padding_bytes = 0;
    file_storage const& fs = m_torrent_file->files();
    std::int64_t const piece_length = fs.piece_length();
    file_index_t const last = file_index_t(fs.num_files() - 1);
    for (file_index_t f{0}; f < fs.end_file(); ++f)
    {
        std::int64_t const size = fs.file_size(f);
        if (!fs.pad_file_at(f) || size == 0) continue;
        std::int64_t const begin = fs.file_offset(f);
        std::int64_t const end = begin + size;
        if (end % piece_length != 0 && f != last) continue;
        for (std::int64_t piece = (end - 1) / piece_length; piece >= begin / piece_length; --piece)
        {
            std::int64_t const from = std::max(begin, piece * piece_length);
            std::int64_t const to = std::min(end, (piece + 1) * piece_length);
            picker.set_pad_bytes(piece_index_t(int(piece)), int(to - from));
            m_padding_bytes += to - from;
        }
    }
}

void torrent::release_picker_if_seed()
{
    if (!m_picker) return;
    // A piece may pass its check before its blocks are on disk; a write that fails then takes it
    // back, which needs the picker. The last write to land releases it.
    if (m_picker->num_have() == m_picker->num_pieces() && !m_picker->has_unwritten_passed_piece())
    {
        m_hash_picker.reset();
        if (settings().get_int(settings_pack::suggest_mode) != suggest_read_cache)
        {
            m_picker.reset();
            m_file_progress.clear();
        }
        set_have_all(true);
    }
    update_gauge();
}

void torrent::set_have_all(bool b)
{
    if (b == m_have_all) return;
    m_have_all = b;
    update_activity_times();
}

int torrent::num_have() const
{
    if (m_seed_mode || (!m_picker && m_have_all)) return m_torrent_file->num_pieces();
    return m_picker ? m_picker->num_have() : 0;
}

void torrent::cancel_block(piece_block block)
{
    for (auto* c : m_connections) c->cancel_request(block, false);
}

void torrent::clear_failed_piece(piece_index_t piece)
{
    auto const restore = [self = shared_from_this(), piece] {
        self->wrap_handler([&] { self->restore_failed_piece(piece); });
    };
    if (!has_storage()) return restore();
    m_ses.disk_thread().async_clear_piece(m_storage.index(), piece, [restore](piece_index_t) { restore(); });
}

void torrent::restore_failed_piece(piece_index_t piece)
{
    if (m_abort) return;
    if (m_picker)
    {
        m_picker->restore_piece(piece);
        update_gauge();
    }
    for (auto* c : m_connections)
    {
        if (c->is_disconnecting()) continue;
        // A peer we lost interest in may have the piece we need again.
        if (!c->is_interesting()) c->update_interest();
        c->pick_blocks(counters::hash_fail_piece_picks);
        c->send_block_requests();
    }
}

} // namespace quillon::aux
