// torrent_info: the layout in use, made by renaming files or by remapping the data onto other files.
#include "quillon/torrent_info.hpp"

namespace quillon {

void torrent_info::rename_file(file_index_t index, std::string const& new_name)
{
    // Compared with the metadata's own path: its name there needs no rename, even once renamed. A
    // remapped layout may have files past the metadata's, which have no such path.
    if (index < m_files.end_file() && m_files.file_path(index) == new_name) return;
    if (!m_renamed_files) m_renamed_files = std::make_shared<file_storage>(m_files);
    m_renamed_files->rename_file(index, new_name);
}

void torrent_info::remap_files(file_storage const& layout)
{
    if (layout.total_size() != m_files.total_size() || layout.v2() || m_files.v2()) return;
    auto remapped = std::make_shared<file_storage>(layout);
    remapped->set_piece_length(m_files.piece_length());
    remapped->set_num_pieces(m_files.num_pieces());
    m_renamed_files = std::move(remapped);
}

} // namespace quillon
