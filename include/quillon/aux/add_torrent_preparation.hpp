// What the session handle does to add-torrent parameters on the caller's thread, before the
// network thread sees them.
#pragma once

#include <string_view>

#include "quillon/add_torrent_params.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

// "magnet:" at the start, its letters in any case.
bool is_magnet_link(std::string_view url) noexcept;
// Parses a magnet link into `p` whatever the case of its scheme, which the parser itself insists
// on in lower case.
void parse_magnet_link(std::string_view url, add_torrent_params& p, error_code& ec);

// Refuses an empty save path (invalid_save_path, thrown), takes the older single hash as the v1
// hash when nothing else names the torrent and gives the torrent its own copy of `ti`. The adds
// then merge the older `resume_data` buffer, the asynchronous one once it has made the save path
// absolute.
void prepare_add_torrent_params(add_torrent_params& p);

// Merges the older hosts' bencoded `resume_data` into `p` when it is not empty and decodes; a
// magnet `url` is parsed only then. Data that fails to decode changes nothing.
void merge_deprecated_resume_data(add_torrent_params& p);

} // namespace quillon::aux
