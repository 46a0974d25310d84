// Writers of the wire messages into a caller's buffer: a 4-byte big-endian length, the id, the
// payload. Each returns the bytes written.
#pragma once

#include <cstdint>
#include <span>

#include "quillon/aux/bt_message.hpp"
#include "quillon/peer_request.hpp"

namespace quillon {
class bitfield;
}

namespace quillon::aux {

// Whole message sizes, length field included.
inline constexpr int keepalive_message_size = 4;
inline constexpr int empty_message_size = 5;
inline constexpr int piece_index_message_size = 9;
inline constexpr int request_message_size = 17;
inline constexpr int dht_port_message_size = 7;
// The PIECE message up to its block.
inline constexpr int piece_message_header_size = 13;

int write_keepalive_message(std::span<char, keepalive_message_size> out) noexcept;

// CHOKE, UNCHOKE, INTERESTED, NOT_INTERESTED, HAVE_ALL, HAVE_NONE.
int write_empty_message(std::span<char, empty_message_size> out, bt_message_id id) noexcept;

// HAVE, SUGGEST_PIECE, ALLOWED_FAST.
int write_piece_index_message(std::span<char, piece_index_message_size> out, bt_message_id id,
                              std::int32_t piece) noexcept;

// REQUEST, CANCEL, REJECT_REQUEST.
int write_request_message(std::span<char, request_message_size> out, bt_message_id id, peer_request const& r) noexcept;

int write_dht_port_message(std::span<char, dht_port_message_size> out, std::uint16_t port) noexcept;

// The length field, id, index and begin of a PIECE carrying r.length bytes, which follow it.
int write_piece_message_header(std::span<char, piece_message_header_size> out, peer_request const& r) noexcept;

// The whole BITFIELD message for `have`: 4 + bitfield_message_size(have.size()) bytes; the bits past
// the last piece are 0. `out` must hold that many bytes.
int write_bitfield_message(std::span<char> out, bitfield const& have) noexcept;

} // namespace quillon::aux
