// A snapshot of one torrent's state as the host sees it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quillon/bitfield.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

class torrent_info;

// Every status flag: name and value.
// clang-format off
#define QUILLON_STATUS_FLAGS(X)                                                                                        \
    X(query_distributed_copies, 1)                                                                                     \
    X(query_accurate_download_counters, 2)                                                                             \
    X(query_last_seen_complete, 4)                                                                                     \
    X(query_pieces, 8)                                                                                                 \
    X(query_verified_pieces, 16)                                                                                       \
    X(query_torrent_file, 32)                                                                                          \
    X(query_name, 64)                                                                                                  \
    X(query_save_path, 128)                                                                                            \
    X(query_renamed_files, 256)
// clang-format on

// Every torrent state, in value order from 0.
// clang-format off
#define QUILLON_TORRENT_STATES(X)                                                                                      \
    X(queued_for_checking)                                                                                             \
    X(checking_files)                                                                                                  \
    X(downloading_metadata)                                                                                            \
    X(downloading)                                                                                                     \
    X(finished)                                                                                                        \
    X(seeding)                                                                                                         \
    X(allocating)                                                                                                      \
    X(checking_resume_data)
// clang-format on

struct torrent_status
{
#define QUILLON_TORRENT_STATE(name) name,
    enum state_t : std::uint8_t
    {
        QUILLON_TORRENT_STATES(QUILLON_TORRENT_STATE)
    };
#undef QUILLON_TORRENT_STATE

#define QUILLON_STATUS_FLAG(name, value) static constexpr status_flags_t name{value};
    QUILLON_STATUS_FLAGS(QUILLON_STATUS_FLAG)
#undef QUILLON_STATUS_FLAG

    // Copies share the two weak references; a move leaves the source's strings, bitfields and
    // renamed files empty.

    // Two snapshots of one torrent are equal, whatever else they hold.
    bool operator==(torrent_status const& other) const noexcept { return handle == other.handle; }

    torrent_handle handle;
    // The text of errc, for older hosts.
    std::string error;
    error_code errc;
    // The file errc relates to; -1 for none.
    file_index_t error_file{-1};
    std::string save_path;
    std::string name;
    std::weak_ptr<torrent_info const> torrent_file;
    // Until the next tracker announce.
    time_duration next_announce{};
    time_duration announce_interval{};
    // The URL of the current tracker.
    std::string current_tracker;
    // Bytes received and sent in this session.
    std::int64_t total_download = 0;
    std::int64_t total_upload = 0;
    std::int64_t total_payload_download = 0;
    std::int64_t total_payload_upload = 0;
    // Bytes of pieces that failed the hash check.
    std::int64_t total_failed_bytes = 0;
    std::int64_t total_redundant_bytes = 0;
    // Filled with query_pieces.
    typed_bitfield<piece_index_t> pieces;
    // Pieces verified in seed mode; filled with query_verified_pieces.
    typed_bitfield<piece_index_t> verified_pieces;
    // Bytes of the pieces the torrent has.
    std::int64_t total_done = 0;
    std::int64_t total = 0;
    // Bytes the torrent has of the files it wants.
    std::int64_t total_wanted_done = 0;
    std::int64_t total_wanted = 0;
    // Payload bytes over the torrent's life.
    std::int64_t all_time_upload = 0;
    std::int64_t all_time_download = 0;
    // POSIX seconds; 0 when unknown.
    std::int64_t added_time = 0;
    std::int64_t completed_time = 0;
    std::int64_t last_seen_complete = 0;
    storage_mode_t storage_mode = storage_mode_sparse;
    float progress = 0.f;
    std::int32_t progress_ppm = 0;
    queue_position_t queue_position{};
    std::int32_t download_rate = 0;
    std::int32_t upload_rate = 0;
    std::int32_t download_payload_rate = 0;
    std::int32_t upload_payload_rate = 0;
    // Connected seeds and peers.
    std::int32_t num_seeds = 0;
    std::int32_t num_peers = 0;
    // Swarm counts from the trackers; -1 when none has told.
    std::int32_t num_complete = -1;
    std::int32_t num_incomplete = -1;
    // Seeds and peers in the peer list.
    std::int32_t list_seeds = 0;
    std::int32_t list_peers = 0;
    std::int32_t connect_candidates = 0;
    std::int32_t num_pieces = 0;
    // Filled with query_distributed_copies.
    std::int32_t distributed_full_copies = 0;
    std::int32_t distributed_fraction = 0;
    float distributed_copies = 0.f;
    std::int32_t block_size = 0;
    std::int32_t num_uploads = 0;
    std::int32_t num_connections = 0;
    std::int32_t uploads_limit = 0;
    std::int32_t connections_limit = 0;
    // Bytes per second; -1 unlimited.
    std::int32_t upload_limit = -1;
    std::int32_t download_limit = -1;
    std::int32_t up_bandwidth_queue = 0;
    std::int32_t down_bandwidth_queue = 0;
    // Seconds.
    std::int32_t time_since_upload = 0;
    std::int32_t time_since_download = 0;
    std::int32_t active_time = 0;
    std::int32_t finished_time = 0;
    std::int32_t seeding_time = 0;
    std::int32_t seed_rank = 0;
    std::int32_t last_scrape = 0;
    std::int32_t priority = 0;
    state_t state = checking_resume_data;
    bool need_save_resume = false;
    resume_data_flags_t need_save_resume_data;
    bool ip_filter_applies = false;
    bool upload_mode = false;
    bool share_mode = false;
    bool super_seeding = false;
    bool paused = false;
    bool auto_managed = false;
    bool sequential_download = false;
    bool is_seeding = false;
    bool is_finished = false;
    bool has_metadata = false;
    bool has_incoming = false;
    bool seed_mode = false;
    bool moving_storage = false;
    bool is_loaded = false;
    bool announcing_to_trackers = false;
    bool announcing_to_lsd = false;
    bool announcing_to_dht = false;
    bool stop_when_ready = false;
    // The v1 info-hash, for older hosts.
    sha1_hash info_hash;
    info_hash_t info_hashes;
    // When payload last moved.
    time_point last_upload{};
    time_point last_download{};
    std::chrono::seconds active_duration{};
    std::chrono::seconds finished_duration{};
    std::chrono::seconds seeding_duration{};
    torrent_flags_t flags;
    // Filled with query_renamed_files.
    quillon::renamed_files renamed_files;
};

} // namespace quillon
