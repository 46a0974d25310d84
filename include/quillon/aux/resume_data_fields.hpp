// The resume-data keys that map one to one onto add_torrent_params members and flags, shared by the
// reader and the writer.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillon/add_torrent_params.hpp"
#include "quillon/torrent_flags.hpp"

namespace quillon::aux {

inline constexpr std::string_view resume_file_format = "quillon resume file";

template <typename T>
struct resume_member
{
    std::string_view key;
    T add_torrent_params::*member;
};

// Integers written always; the reader's default for a missing key is the member's default.
inline constexpr resume_member<std::int64_t> resume_int64_members[] = {
    {"total_uploaded", &add_torrent_params::total_uploaded},
    {"total_downloaded", &add_torrent_params::total_downloaded},
    {"last_seen_complete", &add_torrent_params::last_seen_complete},
    {"last_download", &add_torrent_params::last_download},
    {"last_upload", &add_torrent_params::last_upload},
    {"added_time", &add_torrent_params::added_time},
    {"completed_time", &add_torrent_params::completed_time},
};

// Read as 64-bit integers and kept to their low 32 bits.
inline constexpr resume_member<std::int32_t> resume_int32_members[] = {
    {"active_time", &add_torrent_params::active_time},
    {"finished_time", &add_torrent_params::finished_time},
    {"seeding_time", &add_torrent_params::seeding_time},
    {"num_complete", &add_torrent_params::num_complete},
    {"num_incomplete", &add_torrent_params::num_incomplete},
    {"num_downloaded", &add_torrent_params::num_downloaded},
    {"max_uploads", &add_torrent_params::max_uploads},
    {"max_connections", &add_torrent_params::max_connections},
    {"upload_rate_limit", &add_torrent_params::upload_limit},
    {"download_rate_limit", &add_torrent_params::download_limit},
};

struct resume_flag
{
    std::string_view key;
    torrent_flags_t flag;
};

// Saved as 1 or 0; a missing key leaves the flag as torrent_flags::default_flags has it.
inline constexpr resume_flag resume_flags[] = {
    {"seed_mode", torrent_flags::seed_mode},
    {"upload_mode", torrent_flags::upload_mode},
    {"share_mode", torrent_flags::share_mode},
    {"apply_ip_filter", torrent_flags::apply_ip_filter},
    {"paused", torrent_flags::paused},
    {"auto_managed", torrent_flags::auto_managed},
    {"super_seeding", torrent_flags::super_seeding},
    {"i2p", torrent_flags::i2p},
    {"sequential_download", torrent_flags::sequential_download},
    {"stop_when_ready", torrent_flags::stop_when_ready},
    {"disable_dht", torrent_flags::disable_dht},
    {"disable_lsd", torrent_flags::disable_lsd},
    {"disable_pex", torrent_flags::disable_pex},
    {"disable_v1_hashes", torrent_flags::disable_v1_hashes},
};

} // namespace quillon::aux
