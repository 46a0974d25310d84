// Why a peer connection was closed, as a uTP socket reports it to the peer.
#pragma once

#include "quillon/error_code.hpp"

#include <cstdint>

namespace quillon {

// Every close reason: name, value. 0-16 are general reasons; from 256 on, faults in the peer's
// handshake or messages.
#define QUILLON_CLOSE_REASONS(X)                                                                                       \
    X(none, 0)                                                                                                         \
    X(duplicate_peer_id, 1)                                                                                            \
    X(torrent_removed, 2)                                                                                              \
    X(no_memory, 3)                                                                                                    \
    X(port_blocked, 4)                                                                                                 \
    X(blocked, 5)                                                                                                      \
    X(upload_to_upload, 6)                                                                                             \
    X(not_interested_upload_only, 7)                                                                                   \
    X(timeout, 8)                                                                                                      \
    X(timed_out_interest, 9)                                                                                           \
    X(timed_out_activity, 10)                                                                                          \
    X(timed_out_handshake, 11)                                                                                         \
    X(timed_out_request, 12)                                                                                           \
    X(protocol_blocked, 13)                                                                                            \
    X(peer_churn, 14)                                                                                                  \
    X(too_many_connections, 15)                                                                                        \
    X(too_many_files, 16)                                                                                              \
    X(encryption_error, 256)                                                                                           \
    X(invalid_info_hash, 257)                                                                                          \
    X(self_connection, 258)                                                                                            \
    X(invalid_metadata, 259)                                                                                           \
    X(metadata_too_big, 260)                                                                                           \
    X(message_too_big, 261)                                                                                            \
    X(invalid_message_id, 262)                                                                                         \
    X(invalid_message, 263)                                                                                            \
    X(invalid_piece_message, 264)                                                                                      \
    X(invalid_have_message, 265)                                                                                       \
    X(invalid_bitfield_message, 266)                                                                                   \
    X(invalid_choke_message, 267)                                                                                      \
    X(invalid_unchoke_message, 268)                                                                                    \
    X(invalid_interested_message, 269)                                                                                 \
    X(invalid_not_interested_message, 270)                                                                             \
    X(invalid_request_message, 271)                                                                                    \
    X(invalid_reject_message, 272)                                                                                     \
    X(invalid_allow_fast_message, 273)                                                                                 \
    X(invalid_extended_message, 274)                                                                                   \
    X(invalid_cancel_message, 275)                                                                                     \
    X(invalid_dht_port_message, 276)                                                                                   \
    X(invalid_suggest_message, 277)                                                                                    \
    X(invalid_have_all_message, 278)                                                                                   \
    X(invalid_dont_have_message, 279)                                                                                  \
    X(invalid_have_none_message, 280)                                                                                  \
    X(invalid_pex_message, 281)                                                                                        \
    X(invalid_metadata_request_message, 282)                                                                           \
    X(invalid_metadata_message, 283)                                                                                   \
    X(invalid_metadata_offset, 284)                                                                                    \
    X(request_when_choked, 285)                                                                                        \
    X(corrupt_pieces, 286)                                                                                             \
    X(pex_message_too_big, 287)                                                                                        \
    X(pex_too_frequent, 288)

// Turns one row of the list into one enumerator: X(timeout, 8) becomes "timeout = 8,". The comma
// belongs to the macro because the rows have no separator between them; the one left after the
// last row, "pex_too_frequent = 288,", is legal in an enum. The list takes the macro to apply as
// its argument X, so other code can pass a macro of the same two parameters and get, say, a table
// of names that cannot drift from the enum. Macros ignore namespaces, so this helper is undefined
// again right after the enum, while the list itself stays defined for whoever includes the header.
#define QUILLON_CLOSE_REASON_ENUMERATOR(name, value) name = value,
// The fixed 16-bit type makes every value from 0 to 65535 a valid close_reason_t, including those
// without an enumerator, such as 17 to 255 or anything above 288. Code that casts a number to this
// type must therefore expect values that match no name, and a switch over it needs a path for
// them. A value-initialised close_reason_t is 0, which is none. The enum is scoped, so short names
// such as none, blocked and timeout stay out of the quillon namespace, and turning a reason into
// its number takes an explicit cast.
enum class close_reason_t : std::uint16_t
{
    // Expands to the whole enumerator list, from "none = 0," to "pex_too_frequent = 288,". Each
    // number is written out in its row and none follows from position, so moving a row changes
    // nothing, but editing a number changes what the peer is told for that reason. A new reason is
    // added as a row in the list, not here: it needs an unused number that fits 16 bits, and each
    // row but the last must end in a backslash or the macro stops there. A repeated name fails to
    // compile, whereas a repeated number is accepted and makes two reasons compare equal.
    QUILLON_CLOSE_REASONS(QUILLON_CLOSE_REASON_ENUMERATOR)
};
#undef QUILLON_CLOSE_REASON_ENUMERATOR

// The reason recorded when a connection is closed because of ec; none when ec names no particular one.
close_reason_t close_reason_for_error(error_code const& ec);

} // namespace quillon
