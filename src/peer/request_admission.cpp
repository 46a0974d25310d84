// The rules that admit or refuse a peer's block requests.
#include "quillon/aux/request_admission.hpp"

#include <chrono>
#include <cstdint>

namespace quillon::aux {

bool is_valid_request(peer_request const& r, int num_pieces, int piece_size, int block_size,
                      bool can_serve_piece) noexcept
{
    int const piece = static_cast<int>(r.piece);
    // 64 bits: start + length must not wrap.
    return piece >= 0 && piece < num_pieces && can_serve_piece && r.start >= 0 && r.start < piece_size && r.length > 0
           && std::int64_t(r.start) + r.length <= piece_size && r.length <= block_size;
}

choked_request_verdict judge_choked_request(int allowed_fast_requests, int blocks_per_piece,
                                            time_duration since_last_choke) noexcept
{
    if (allowed_fast_requests < 0)
    {
        // Requests already on their way when we choked are forgiven for a while.
        return since_last_choke > std::chrono::seconds(2) ? choked_request_verdict::reject_and_close
                                                          : choked_request_verdict::reject;
    }
    // Each block of an allowed-fast piece may be asked for three times.
    return allowed_fast_requests >= 3 * blocks_per_piece ? choked_request_verdict::close
                                                         : choked_request_verdict::accept;
}

invalid_request_verdict judge_invalid_request(int num_invalid_requests, bool we_choke, bool peer_chokes_us) noexcept
{
    if (num_invalid_requests % 10 != 0 || !we_choke) return invalid_request_verdict::none;
    return num_invalid_requests > 300 && !peer_chokes_us ? invalid_request_verdict::close
                                                         : invalid_request_verdict::choke;
}

int send_buffer_watermark(int uploaded_last_second, int factor_percent, int low, int high) noexcept
{
    std::int64_t const w = std::int64_t(uploaded_last_second) * factor_percent / 100;
    if (w < low) return low;
    if (w > high) return high;
    return static_cast<int>(w);
}

} // namespace quillon::aux
