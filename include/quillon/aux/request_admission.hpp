// Which block requests from a peer we serve: the shape of a valid request, the rules while we
// choke the peer, and how far ahead of the socket we read from disk.
#pragma once

#include <cstdint>

#include "quillon/peer_request.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// A request is valid for a piece we can serve (we have it, it is announced ahead of completion, or
// the torrent is in seed mode) when it lies inside the piece and asks for 1 to block_size bytes.
bool is_valid_request(peer_request const& r, int num_pieces, int piece_size, int block_size,
                      bool can_serve_piece) noexcept;

// A request that finds more than `max_queued` requests queued is refused; one that finds exactly
// that many is still taken.
constexpr bool request_queue_full(int queued, int max_queued) noexcept { return queued > max_queued; }

enum class choked_request_verdict : std::uint8_t
{
    accept,
    reject,
    // Answer with REJECT, then close with "too many piece requests while choked" if plugins agree.
    reject_and_close,
    // Close without an answer if plugins agree; accept otherwise.
    close,
};

// A valid request while we choke the peer. `allowed_fast_requests` counts the requests already
// taken for the piece when it is in our allowed-fast set (-1 when it is not); `since_last_choke`
// is how long ago we choked the peer (time_duration::max() when we never did).
choked_request_verdict judge_choked_request(int allowed_fast_requests, int blocks_per_piece,
                                            time_duration since_last_choke) noexcept;

enum class invalid_request_verdict : std::uint8_t
{
    none,
    // Choke the peer once more: while we choke it, nothing goes out.
    choke,
    // Close with "too many piece requests while choked" if plugins agree; choke otherwise.
    close,
};

// After an invalid request from a peer still not interested (a plugin took the INTERESTED its
// request stood for), counted in `num_invalid_requests` (since our last choke): every tenth one
// while we choke the peer is answered, past 300 by closing, unless the peer chokes us.
invalid_request_verdict judge_invalid_request(int num_invalid_requests, bool we_choke, bool peer_chokes_us) noexcept;

// Bytes being read plus bytes in the send buffer stay below this: half a second of last second's
// upload (by `factor_percent`), kept within [low, high].
int send_buffer_watermark(int uploaded_last_second, int factor_percent, int low, int high) noexcept;

} // namespace quillon::aux
