// The BitTorrent peer wire messages: ids, the length each must have, the error that closes a
// connection sending one of the wrong length, and the counters and log events that go with them.
#pragma once

#include <cstdint>

#include "quillon/error_code.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::aux {

enum class bt_message_id : std::uint8_t
{
    choke = 0,
    unchoke = 1,
    interested = 2,
    not_interested = 3,
    have = 4,
    bitfield = 5,
    request = 6,
    piece = 7,
    cancel = 8,
    dht_port = 9,
    suggest_piece = 13,
    have_all = 14,
    have_none = 15,
    reject_request = 16,
    allowed_fast = 17,
    extended = 20,
    hash_request = 21,
    hashes = 22,
    hash_reject = 23,
};

// A message body (id included) may be at most this long; a longer length field closes the
// connection, so a peer cannot make us buffer without bound.
inline constexpr int max_packet_size = 1024 * 1024;

// The bytes of a PIECE message before its block: id, piece index, begin.
inline constexpr int piece_header_size = 9;

struct bt_message_info
{
    bt_message_id id;
    // The peer log's word for the message.
    peer_log_event log_event;
    // The length with the id; 0 where another rule applies (bitfield, piece, extended, v2 hashes).
    std::int32_t length;
    // Valid only from a peer that announced the fast extension.
    bool requires_fast;
    // Closes a connection whose message breaks the length rule; 0 where another rule applies.
    errors::error_code_enum length_error;
    // Counted once a message of this id is complete, and when one is sent; -1 for none.
    int incoming_counter;
    int outgoing_counter;
};

// The row of a message id; null for ids without a meaning of their own (10-12, 18, 19, above 23),
// which peer plugins may claim.
bt_message_info const* find_bt_message(std::uint8_t id) noexcept;

// The error that closes a connection for a message of a fixed-length id with `packet_size` bytes
// (id included); no error when it is fine, and for ids whose length another rule governs.
error_code check_message_length(bt_message_info const& message, int packet_size, bool supports_fast) noexcept;

// The bytes of a BITFIELD body (id included) for `num_pieces` pieces.
constexpr int bitfield_message_size(int num_pieces) noexcept
{
    return 1 + num_pieces / 8 + (num_pieces % 8 != 0 ? 1 : 0);
}

// A torrent's block size: its piece length when that lies in 1..16384, else 16384.
constexpr int block_size_for(int piece_length) noexcept
{
    return piece_length > 0 && piece_length < 16384 ? piece_length : 16384;
}

} // namespace quillon::aux
