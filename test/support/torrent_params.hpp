// Parameters of torrents that tests make by hand: a magnet-like torrent without metadata.
#pragma once

#include <string>

#include "quillon/add_torrent_params.hpp"
#include "quillon/torrent_flags.hpp"

namespace quillon::test {

// No metadata, not paused, not auto-managed, so nothing in the session acts on it unasked.
inline add_torrent_params magnet_params(info_hash_t const& hashes = {}, std::string name = {})
{
    add_torrent_params p;
    p.info_hashes = hashes;
    p.name = std::move(name);
    p.save_path = "/nonexistent/quillon-test";
    p.flags = torrent_flags::apply_ip_filter | torrent_flags::update_subscribe;
    return p;
}

} // namespace quillon::test
