// The pieces in progress of a torrent's download queue, with the state of each of their blocks.
// Records like these are defined in the metadata area, below the alerts that carry them.
#pragma once

#include <cstdint>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/strong_typedef.hpp"

namespace quillon {

// One block of a piece in progress. Zero-filled it is a block nobody was asked for.
struct block_info
{
    enum block_state_t : std::uint8_t
    {
        none,
        requested,
        writing,
        finished
    };

    // The peer the block is assigned to; 0.0.0.0:0 for none.
    aux::tcp_endpoint peer() const;
    void set_peer(aux::tcp_endpoint const& ep);

    // An IPv4 address in the first 4 bytes, or an IPv6 address; network order.
    unsigned char addr[16]{};
    // Host order.
    std::uint16_t port = 0;
    std::uint16_t is_v6 : 1 = 0;
    // The peers the block is requested from.
    std::uint16_t num_peers : 14 = 0;
    // Received so far.
    std::uint32_t bytes_progress : 15 = 0;
    std::uint32_t block_size : 15 = 0;
    // A block_state_t.
    std::uint32_t state : 2 = none;
};

// One piece in progress; its blocks are a slot of a block_info array owned elsewhere.
struct partial_piece_info
{
    piece_index_t piece_index{0};
    int blocks_in_piece = 0;
    // Written and complete.
    int finished = 0;
    // Received and being written.
    int writing = 0;
    int requested = 0;
    // The first of blocks_in_piece records.
    block_info* blocks = nullptr;
    int reserved = 0;
};

} // namespace quillon
