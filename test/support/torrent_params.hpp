// Parameters of torrents that tests make by hand: a magnet-like torrent without metadata, saving
// in a folder of its own.
#pragma once

#include <atomic>
#include <string>

#include "quillon/add_torrent_params.hpp"
#include "quillon/torrent_flags.hpp"
#include "support/temp_folder.hpp"

namespace quillon::test {

// A save path no other torrent has, below a temporary folder that goes with the test process:
// nothing one torrent writes is found by another, nor by another run.
inline std::string own_save_path()
{
    static temp_folder const folders;
    static std::atomic<int> made{0};
    return folders / std::to_string(made++);
}

// No metadata, not paused, not auto-managed, so nothing in the session acts on it unasked.
inline add_torrent_params magnet_params(info_hash_t const& hashes = {}, std::string name = {})
{
    add_torrent_params p;
    p.info_hashes = hashes;
    p.name = std::move(name);
    p.save_path = own_save_path();
    p.flags = torrent_flags::apply_ip_filter | torrent_flags::update_subscribe;
    return p;
}

} // namespace quillon::test
