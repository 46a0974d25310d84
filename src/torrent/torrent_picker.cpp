// The torrent's piece picker: made on first need with the file priorities, and the piece counts
// read from it.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

namespace quillon::aux {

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
    m_picker = std::move(picker);
    update_gauge();
    // TODO(issue 23): the have-bitfields of the connections count towards availability.
}

int torrent::num_have() const
{
    if (m_seed_mode || (!m_picker && m_have_all)) return m_torrent_file->num_pieces();
    return m_picker ? m_picker->num_have() : 0;
}

} // namespace quillon::aux
