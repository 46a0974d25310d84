// One web seed of a torrent: where it is, how to ask it, and what the torrent learnt of it
// (when to try again, which files it has, where it redirected them, an interrupted block).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quillon/announce_entry.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

struct web_seed_t
{
    using headers_t = web_seed_entry::headers_t;

    std::string url;
    std::string auth;
    headers_t extra_headers;
    // Not to be connected before this time.
    time_point32 retry{};
    bool resolving = false;
    // Removal was asked for while resolving; the lookup's completion removes it.
    bool removed = false;
    bool interesting = true;
    // Added for this run only (a redirect target); not stored in resume data.
    bool ephemeral = false;
    // Resolved addresses that are not global are ignored.
    bool no_local_ips = false;
    bool disabled = false;
    bool supports_keepalive = true;
    // The block a closed connection was receiving, and its bytes so far; piece -1 when none.
    peer_request restart_request{piece_index_t(-1), 0, 0};
    std::vector<char> restart_piece;
    // Per-file paths on this server, set by redirects.
    std::map<file_index_t, std::string> redirects;
    // Empty: the server has every file.
    typed_bitfield<file_index_t> have_files;
};

} // namespace quillon::aux
