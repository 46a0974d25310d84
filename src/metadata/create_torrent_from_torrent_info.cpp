// A torrent creator made from an existing torrent: its layout, hashes, trackers and info section.
#include <chrono>

#include "quillon/create_torrent.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

// Rebuilds a creator from a parsed torrent so that it can be written out again. The layout is
// copied as it stands, without sorting or padding, and the hashes are filled in because generate()
// needs a complete v1 or v2 set. The info section is carried over as raw bytes, which generate()
// emits in place of a newly built dictionary, so the info-hash stays the same.
create_torrent::create_torrent(torrent_info const& ti)
{
    file_storage const& fs = ti.files();
    for (file_index_t const i : fs.file_range())
    {
        bool const link = bool(fs.file_flags(i) & file_storage::flag_symlink);
        m_files.emplace_back(fs.file_path(i), link ? 0 : fs.file_size(i), fs.file_flags(i), fs.mtime(i),
                             link ? fs.stored_symlink_target(i) : std::string());
    }
    m_total_size = fs.total_size();
    m_piece_length = fs.piece_length();
    m_num_pieces = fs.num_pieces();
    m_name = fs.name();
    m_creation_date =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    m_multi_file = fs.num_files() > 1;
    m_private = ti.priv();
    m_v2_only = !ti.info_hashes().has_v1();
    m_v1_only = !ti.info_hashes().has_v2();
    // Without a positive piece length there is nothing to divide by: set_v2_piece_hash() below
    // computes piece counts from it.
    if (m_piece_length <= 0) return;

    if (ti.creation_date() > 0) m_creation_date = ti.creation_date();
    if (!ti.creator().empty()) m_created_by = ti.creator();
    if (!ti.comment().empty()) m_comment = ti.comment();
    m_dht_nodes = ti.nodes();
    for (announce_entry const& tracker : ti.trackers()) add_tracker(tracker.url, tracker.tier);
    for (web_seed_entry const& seed : ti.web_seeds()) m_web_seeds.push_back(seed.url);
    if (ti.info_hashes().has_v1())
    {
        m_piece_hashes.reserve(static_cast<std::size_t>(m_num_pieces));
        for (piece_index_t const p : fs.piece_range()) m_piece_hashes.push_back(ti.hash_for_piece(p));
    }
    if (ti.info_hashes().has_v2())
    {
        for (file_index_t const f : fs.file_range())
        {
            // These files have no piece hashes, and v2_hashes_complete() expects their layers to
            // be empty.
            if (fs.pad_file_at(f) || fs.file_size(f) == 0 || (fs.file_flags(f) & file_storage::flag_symlink)) continue;
            // A file of at most one piece has no stored layer; its root serves as the single hash.
            if (fs.file_size(f) <= m_piece_length)
            {
                set_v2_piece_hash(f, piece_index_t(0), fs.root(f));
                continue;
            }
            std::span<char const> const layer = ti.piece_layer(f);
            // Stops before an incomplete hash at the end. A layer with more hashes than the file
            // has pieces makes the setter throw.
            for (std::size_t i = 0; i + sha256_hash::size() <= layer.size(); i += sha256_hash::size())
                set_v2_piece_hash(f, piece_index_t(static_cast<int>(i / sha256_hash::size())),
                                  sha256_hash(layer.subspan(i, sha256_hash::size())));
        }
    }
    std::vector<char> section = ti.info_section();
    m_info_section = entry(std::move(section));
}

} // namespace quillon
