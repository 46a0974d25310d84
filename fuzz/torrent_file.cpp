// Loads arbitrary bytes as a .torrent file and reads everything the result offers: every file,
// piece and list, the magnet link, and the .torrent written back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/load_torrent.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/write_resume_data.hpp"

namespace {

// Enough to reach every kind of entry without letting one input run for long.
constexpr int max_walked = 2000;

void read_all(quillon::torrent_info const& ti)
{
    using namespace quillon;
    file_storage const& fs = ti.files();
    for (file_index_t i(0); i < std::min(fs.end_file(), file_index_t(max_walked)); ++i)
    {
        fs.file_path(i, "save");
        fs.file_name(i);
        fs.file_size(i);
        fs.file_offset(i);
        fs.file_flags(i);
        fs.symlink(i);
        fs.hash(i);
        fs.root(i);
        fs.mtime(i);
        fs.piece_index_at_file(i);
        fs.file_num_blocks(i);
        fs.file_num_pieces(i);
        fs.file_path_hash(i, "save");
        ti.piece_layer(i);
        if (fs.file_size(i) > 0) fs.map_file(i, fs.file_size(i) - 1, 1);
    }
    for (piece_index_t p(0); p < piece_index_t(std::min(ti.num_pieces(), max_walked)); ++p)
    {
        ti.hash_for_piece(p);
        ti.piece_size(p);
        fs.file_index_at_piece(p);
        ti.map_block(p, 0, ti.piece_size(p));
    }
    ti.hash_for_piece(piece_index_t(ti.num_pieces()));
    ti.similar_torrents();
    ti.collections();
    ti.ssl_cert();
    ti.metadata();
    ti.trackers();
    ti.web_seeds();
    ti.nodes();
    ti.total_size();
    make_magnet_uri(ti);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    error_code ec;
    add_torrent_params const params = load_torrent_buffer(input, ec);
    if (ec || !params.ti) return 0;
    read_all(*params.ti);
    make_magnet_uri(params);
    try
    {
        std::vector<char> const written = write_torrent_file_buf(params, write_flags::allow_missing_piece_layer);
        add_torrent_params const again = load_torrent_buffer(written, ec);
        // What we write we read back, with the same identity.
        if (ec || !again.ti || again.ti->info_hashes() != params.ti->info_hashes()) std::abort();
    }
    catch (system_error const&)
    {}
    return 0;
}
