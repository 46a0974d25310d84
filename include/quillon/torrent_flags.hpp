// The flags of a torrent, as it is added and as it runs.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"

namespace quillon {

using torrent_flags_t = bitfield_flag<std::uint64_t, struct torrent_flags_tag>;

namespace torrent_flags {
// Starts as a seed without checking the files; pieces are verified one by one later.
inline constexpr torrent_flags_t seed_mode{0x1};
inline constexpr torrent_flags_t upload_mode{0x2};
inline constexpr torrent_flags_t share_mode{0x4};
inline constexpr torrent_flags_t apply_ip_filter{0x8};
inline constexpr torrent_flags_t paused{0x10};
inline constexpr torrent_flags_t auto_managed{0x20};
// Adding a torrent that exists fails instead of returning the existing one.
inline constexpr torrent_flags_t duplicate_is_error{0x40};
inline constexpr torrent_flags_t update_subscribe{0x80};
inline constexpr torrent_flags_t super_seeding{0x100};
inline constexpr torrent_flags_t sequential_download{0x200};
inline constexpr torrent_flags_t stop_when_ready{0x400};
inline constexpr torrent_flags_t override_trackers{0x800};
inline constexpr torrent_flags_t override_web_seeds{0x1000};
inline constexpr torrent_flags_t need_save_resume{0x2000};
// Kept for older hosts; the next four only matter when the resume_data member is merged.
inline constexpr torrent_flags_t pinned{0x4000};
inline constexpr torrent_flags_t override_resume_data{0x8000};
inline constexpr torrent_flags_t merge_resume_trackers{0x10000};
inline constexpr torrent_flags_t use_resume_save_path{0x20000};
inline constexpr torrent_flags_t merge_resume_http_seeds{0x40000};
inline constexpr torrent_flags_t disable_dht{0x80000};
inline constexpr torrent_flags_t disable_lsd{0x100000};
inline constexpr torrent_flags_t disable_pex{0x200000};
// Skips the check of the files on disk and compares with the resume state at once.
inline constexpr torrent_flags_t no_verify_files{0x400000};
// Files that file_priorities does not cover get priority 0.
inline constexpr torrent_flags_t default_dont_download{0x800000};
// Set by the loaders when a tracker's host ends in ".i2p".
inline constexpr torrent_flags_t i2p{0x1000000};
inline constexpr torrent_flags_t disable_v1_hashes{0x2000000};

inline constexpr torrent_flags_t all = torrent_flags_t::all();
inline constexpr torrent_flags_t default_flags = apply_ip_filter | paused | auto_managed | update_subscribe
                                                 | need_save_resume | pinned | merge_resume_trackers
                                                 | merge_resume_http_seeds;
} // namespace torrent_flags

} // namespace quillon
