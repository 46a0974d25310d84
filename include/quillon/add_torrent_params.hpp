// The parameters a torrent is added with, and the in-memory form of its saved state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/bitfield.hpp"
#include "quillon/client_data.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/version.hpp"

namespace quillon {

class torrent_handle;
class torrent_info;
struct torrent_plugin;

// Makes the plugin to attach to a new torrent; null attaches nothing.
using torrent_extension_factory = std::function<std::shared_ptr<torrent_plugin>(torrent_handle const&, client_data_t)>;

// A plain value: every member is public and owned. A copy shares `ti`; the session makes its own
// deep copy of the metadata when the torrent is added. Times are seconds since the Unix epoch,
// 0 when unset.
struct add_torrent_params
{
    add_torrent_params();
    add_torrent_params(add_torrent_params const&);
    add_torrent_params(add_torrent_params&&) noexcept;
    add_torrent_params& operator=(add_torrent_params const&);
    add_torrent_params& operator=(add_torrent_params&&) noexcept;
    ~add_torrent_params();

    // The library version that built the record, 2.1.2 as 20102.
    std::int32_t version = version_num;
    std::shared_ptr<torrent_info> ti;
    std::vector<std::string> trackers;
    // The tier of each entry of `trackers`, by index.
    std::vector<std::int32_t> tracker_tiers;
    std::vector<std::pair<std::string, std::int32_t>> dht_nodes;
    std::string name;
    // Must not be empty when the torrent is added.
    std::string save_path;
    std::string part_file_dir;
    storage_mode_t storage_mode = storage_mode_sparse;
    // Handed unchanged to the extension factories and the session plugins.
    client_data_t user_data;
    std::vector<download_priority_t> file_priorities;
    std::vector<torrent_extension_factory> extension_factories;
    std::string trackerid;
    torrent_flags_t flags = torrent_flags::default_flags;
    // Older hosts' single hash: taken as the v1 hash when `info_hashes` and `ti` are both empty.
    sha1_hash info_hash;
    info_hash_t info_hashes;

    // -1 is unlimited.
    std::int32_t max_uploads = -1;
    std::int32_t max_connections = -1;
    // Bytes per second; -1 is unlimited.
    std::int32_t upload_limit = -1;
    std::int32_t download_limit = -1;

    std::int64_t total_uploaded = 0;
    std::int64_t total_downloaded = 0;
    // Seconds.
    std::int32_t active_time = 0;
    std::int32_t finished_time = 0;
    std::int32_t seeding_time = 0;
    std::int64_t added_time = 0;
    std::int64_t completed_time = 0;
    std::int64_t last_seen_complete = 0;

    // The swarm as a tracker last reported it; -1 unknown.
    std::int32_t num_complete = -1;
    std::int32_t num_incomplete = -1;
    std::int32_t num_downloaded = -1;

    std::vector<std::string> http_seeds;
    std::vector<std::string> url_seeds;
    std::vector<aux::tcp_endpoint> peers;
    std::vector<aux::tcp_endpoint> banned_peers;
    // One bit per block already written, for pieces not yet complete.
    std::map<piece_index_t, bitfield> unfinished_pieces;
    typed_bitfield<piece_index_t> have_pieces;
    // Pieces verified so far in seed mode.
    typed_bitfield<piece_index_t> verified_pieces;
    std::vector<download_priority_t> piece_priorities;
    // Carried for older hosts only; the engine neither fills nor reads it.
    std::vector<sha1_hash> merkle_tree;
    // By file index: the known nodes of each file's SHA-256 tree, either the whole tree or only
    // the nodes set in the matching mask (an empty mask means the whole tree).
    std::vector<std::vector<sha256_hash>> file_trees;
    std::vector<bitfield> file_tree_masks;
    std::vector<bitfield> file_verified_leaves;
    std::map<file_index_t, std::string> renamed_files;
    // The file count of the torrent that filled this record, 0 when it had no metadata or the
    // record comes from elsewhere: without `ti`, the resume writer's "mapped_files" ends there.
    // Neither written nor read as resume data.
    std::int32_t num_files = 0;

    std::int64_t last_download = 0;
    std::int64_t last_upload = 0;
    std::string comment;
    std::string created_by;
    std::int64_t creation_date = 0;

    // Older hosts: a magnet link to add from, and bencoded resume data merged in when adding.
    std::string url;
    std::vector<char> resume_data;
    // Set while reading resume data; the torrent reports it once it starts.
    error_code resume_error;
    // The root certificate of an SSL torrent.
    std::string root_certificate;
};

// True when there is saved piece state to check against: a have-bitfield of any size, or seed mode.
bool contains_resume_data(add_torrent_params const& params) noexcept;

} // namespace quillon
