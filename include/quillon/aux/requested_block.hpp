// One entry of a connection's request queues: a block and where its REQUEST sits in the send buffer.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"
#include "quillon/piece_block.hpp"

namespace quillon::aux {

// How a block enters a connection's request queue.
using request_flags_t = bitfield_flag<std::uint8_t, struct request_flags_tag>;
namespace request_flags {
// Queued ahead of the other blocks and sent even past the desired queue size.
inline constexpr request_flags_t time_critical{1};
// The block is outstanding with another peer too.
inline constexpr request_flags_t busy{2};
} // namespace request_flags

struct requested_block
{
    // send_buffer_offset when the REQUEST has left the send buffer (or never was in it).
    static constexpr std::uint32_t not_in_buffer = 0x1fffffff;

    requested_block() = default;
    explicit requested_block(piece_block b) noexcept : block(b) {}

    bool operator==(piece_block const& b) const noexcept { return block == b; }

    piece_block block;
    // Bytes queued in front of the REQUEST; moves down as the send buffer drains.
    std::uint32_t send_buffer_offset : 29 = not_in_buffer;
    // The block was cancelled but may still arrive.
    std::uint32_t not_wanted : 1 = 0;
    // The request timed out; another peer may have been asked.
    std::uint32_t timed_out : 1 = 0;
    // Also requested from another peer (end game).
    std::uint32_t busy : 1 = 0;
};

static_assert(sizeof(requested_block) == 12);

} // namespace quillon::aux
