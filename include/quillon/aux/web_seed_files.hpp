// Which of the torrent's files a web seed offers, and what a hash failure of a piece it alone sent
// takes from it: the server holds another version of the file the piece lies in.
#pragma once

#include <optional>

#include "quillon/aux/web_seed.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

// The server no longer offers `file`; files not heard of before stay offered. False when it did not
// offer it anyway.
bool drop_web_seed_file(web_seed_t& seed, torrent_info const& ti, file_index_t file);

// The file the whole piece lies in; none when it spans files. After a hash failure of a piece that
// a web seed alone sent, that is the file the server holds another version of.
std::optional<file_index_t> file_holding_piece(file_storage const& files, piece_index_t piece);

// Whether the seed still offers a file that holds data (pad files do not count).
bool web_seed_has_files(web_seed_t const& seed, file_storage const& files);

} // namespace quillon::aux
