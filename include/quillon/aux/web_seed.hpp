// One web seed of a torrent: where it is, how to ask it, and what the torrent learnt of it
// (when to try again, which files it has, where it redirected them, an interrupted block).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/torrent_peer.hpp"

#include "quillon/announce_entry.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/flags.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// The flags of torrent::add_web_seed.
using web_seed_flag_t = bitfield_flag<std::uint8_t, struct web_seed_flag_tag>;
namespace web_seed_flags {
inline constexpr web_seed_flag_t ephemeral{0x01};
inline constexpr web_seed_flag_t no_local_ips{0x02};
} // namespace web_seed_flags

struct web_seed_t
{
    using headers_t = web_seed_entry::headers_t;

    web_seed_t(std::string seed_url, std::string seed_auth = {}, headers_t headers = {}, web_seed_flag_t flags = {});

    std::string url;
    std::string auth;
    headers_t extra_headers;
    // Not to be connected before this time.
    time_point32 retry{};
    // Resolved addresses; the first one is dialled.
    std::vector<tcp_endpoint> endpoints;
    // The web seed's own entry, not the peer list's: its connection, ban and seed flags, and the
    // transfer of earlier connections.
    ipv4_peer peer_info;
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
