// Which of the torrent's files a web seed offers.
#include "quillon/aux/web_seed_files.hpp"

namespace quillon::aux {

bool drop_web_seed_file(web_seed_t& seed, torrent_info const& ti, file_index_t file)
{
    // Counted on the files as the metadata lists them, whatever they were renamed to since.
    seed.have_files.resize(ti.orig_files().num_files(), true);
    if (!seed.have_files[file]) return false;
    seed.have_files.clear_bit(file);
    return true;
}

std::optional<file_index_t> file_holding_piece(file_storage const& files, piece_index_t piece)
{
    std::vector<file_slice> const slices = files.map_block(piece, 0, files.piece_size(piece));
    if (slices.size() != 1) return std::nullopt;
    return slices.front().file_index;
}

bool web_seed_has_files(web_seed_t const& seed, file_storage const& files)
{
    if (seed.have_files.empty()) return true;
    for (file_index_t f{0}; f < files.end_file() && f < seed.have_files.end_index(); ++f)
        if (seed.have_files[f] && !files.pad_file_at(f)) return true;
    return false;
}

} // namespace quillon::aux
