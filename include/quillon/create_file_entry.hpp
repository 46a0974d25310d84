// The inputs of torrent creation: the create flags and the record of one input file.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "quillon/file_storage.hpp"
#include "quillon/flags.hpp"

namespace quillon {

using create_flags_t = bitfield_flag<std::uint32_t, struct create_flags_tag>;

namespace create_flags {
// Accepted for older hosts; they change nothing.
inline constexpr create_flags_t optimize_alignment{0x1};
inline constexpr create_flags_t optimize = optimize_alignment;
inline constexpr create_flags_t merkle{0x2};
inline constexpr create_flags_t modification_time{0x4};
// Symbolic links stay links; the directory walk does not follow them.
inline constexpr create_flags_t symlinks{0x8};
inline constexpr create_flags_t v2_only{0x20};
inline constexpr create_flags_t v1_only{0x40};
inline constexpr create_flags_t canonical_files{0x80};
// The directory walk records no hidden, executable or symlink attributes.
inline constexpr create_flags_t no_attributes{0x100};
inline constexpr create_flags_t canonical_files_no_tail_padding{0x200};
// Waives the v1-only rule that a piece size is a multiple of 16 KiB or a power of two.
inline constexpr create_flags_t allow_odd_piece_size{0x80000000};
} // namespace create_flags

// One file of a torrent to create. For a multi-file torrent the first element of filename is the
// torrent's directory.
struct create_file_entry
{
    create_file_entry(std::string filename, std::int64_t size, file_flags_t flags, std::int64_t mtime,
                      std::string symlink)
        : filename(std::move(filename)), size(size), flags(flags), mtime(mtime), symlink(std::move(symlink))
    {}

    std::string filename;
    // 0 for a symbolic link.
    std::int64_t size;
    file_flags_t flags;
    // Seconds since 1970; 0 means none.
    std::int64_t mtime;
    // The link's target when flags carry the symlink flag.
    std::string symlink;
};

} // namespace quillon
