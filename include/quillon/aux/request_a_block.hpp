// Choosing the next blocks one connection asks for, and whether it is in end game.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/requested_block.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

inline constexpr piece_block invalid_piece_block{piece_index_t(INT_MAX), INT_MAX};

// How many requests the connection keeps queued and outstanding: one while snubbed or in end game.
template <typename Connection>
int request_target(Connection const& c)
{
    return (c.endgame() || c.is_snubbed()) ? 1 : c.desired_queue_size();
}

// Picks blocks for the connection, up to `target` requests queued and outstanding, and queues them
// with `add_request`; sends nothing. True when the picker ran, false when it returned before.
//
// The torrent answers: is_seed(), upload_mode(), graceful_pause(), piece_length(),
// are_files_checked(), num_time_critical_pieces(), num_peers(), picker() (made when missing),
// settings() (a settings_interface), counters(), should_post_picker_log() and
// post_picker_log(connection, reasons, blocks).
//
// The connection answers: is_disconnecting(), desired_queue_size(), endgame(), is_snubbed(),
// download_queue() and request_queue() (of entries with a `block`), on_parole(),
// prefer_contiguous_blocks(), has_peer_choked(), have_pieces(), allowed_fast(),
// suggested_pieces(), download_payload_rate(), picker_options(), peer_info_struct(),
// should_log(direction), peer_log(direction, event, format, ...), add_request(block, flags)
// and set_endgame(bool).
template <typename Torrent, typename Connection>
bool request_a_block(Torrent& t, Connection& c, int target)
{
    constexpr auto info = peer_log_alert::info;

    if (t.is_seed() || t.upload_mode() || t.graceful_pause() || c.is_disconnecting() || t.piece_length() <= 0
        || !t.are_files_checked())
        return false;

    auto const& download_queue = c.download_queue();
    auto const& request_queue = c.request_queue();
    int num_requests = target - static_cast<int>(download_queue.size()) - static_cast<int>(request_queue.size());

    if (c.should_log(info))
        c.peer_log(info, peer_log_event::PIECE_PICKER, "dlq: %d rqq: %d target: %d req: %d endgame: %d",
                   static_cast<int>(download_queue.size()), static_cast<int>(request_queue.size()), target,
                   num_requests, c.endgame() ? 1 : 0);
    if (num_requests < 1) return false;

    piece_picker& p = t.picker();
    settings_interface const& settings = t.settings();

    int prefer = 1;
    if (!c.on_parole())
    {
        prefer = c.prefer_contiguous_blocks();
        int const threshold = settings.get_int(settings_pack::whole_pieces_threshold);
        if (prefer == 0 && t.num_time_critical_pieces() == 0 && threshold > 0)
        {
            // A fast peer gets whole pieces: as many as it sends in `threshold` seconds.
            std::int64_t const piece_length = t.piece_length();
            std::int64_t const bytes =
                std::min(std::int64_t{c.download_payload_rate()} * threshold, std::int64_t{8 * 1024 * 1024});
            std::int64_t const block_size = std::min(piece_length, std::int64_t{piece_picker::default_block_size});
            prefer = static_cast<int>((piece_length / block_size) * (bytes / piece_length));
        }
    }

    auto const& have = c.have_pieces();
    typed_bitfield<piece_index_t> fast_pieces;
    bool const choked = c.has_peer_choked();
    if (choked)
    {
        // Only what the peer lets us have while it chokes us.
        fast_pieces.resize(have.size());
        for (piece_index_t const piece : c.allowed_fast())
            if (piece >= piece_index_t(0) && piece < have.end_index() && have[piece]) fast_pieces.set_bit(piece);
    }

    std::vector<piece_block> candidates;
    candidates.reserve(100);
    picker_flags_t const reasons =
        p.pick_pieces(choked ? fast_pieces : have, candidates, num_requests, prefer, c.peer_info_struct(),
                      c.picker_options(), c.suggested_pieces(), t.num_peers(), t.counters());

    if (!candidates.empty() && t.should_post_picker_log()) t.post_picker_log(c, reasons, candidates);
    if (c.should_log(info))
        c.peer_log(info, peer_log_event::PIECE_PICKER, "prefer_contiguous: %d picked: %d", prefer,
                   static_cast<int>(candidates.size()));

    bool const dont_pick_busy =
        (settings.get_bool(settings_pack::strict_end_game_mode) && p.download_queue_size() < p.num_want_left())
        || !download_queue.empty() || !request_queue.empty();

    auto queued = [&](piece_block const& b) {
        auto const same = [&](auto const& pending) { return pending.block == b; };
        return std::any_of(download_queue.begin(), download_queue.end(), same)
               || std::any_of(request_queue.begin(), request_queue.end(), same);
    };

    piece_block busy_block = invalid_piece_block;
    bool enough = false;
    bool walked = true;
    for (piece_block const& b : candidates)
    {
        if (prefer == 0 && num_requests < 1)
        {
            enough = true;
            walked = false;
            break;
        }
        if (p.num_peers(b) > 0)
        {
            if (num_requests < 1)
            {
                enough = true;
                walked = false;
                break;
            }
            // The rest are busy as well: the picker lists free blocks first.
            if (dont_pick_busy)
            {
                walked = false;
                break;
            }
            busy_block = b;
            continue;
        }
        if (queued(b))
        {
            if (c.should_log(info))
                c.peer_log(info, peer_log_event::PIECE_PICKER, "not_picking: %d,%d already in queue",
                           int(b.piece_index), b.block_index);
            continue;
        }
        if (c.add_request(b, request_flags_t{})) --num_requests;
    }
    if (walked) enough = num_requests < 1;

    if (enough)
    {
        c.set_endgame(false);
        return true;
    }
    // Blocks picked from the allowed-fast set alone do not mean end game.
    if (!choked) c.set_endgame(true);
    // At most one block another peer has outstanding, and only with nothing else queued.
    if (busy_block != invalid_piece_block && c.download_queue().empty() && c.request_queue().empty())
        c.add_request(busy_block, request_flags::busy);
    return true;
}

template <typename Torrent, typename Connection>
bool request_a_block(Torrent& t, Connection& c)
{
    return request_a_block(t, c, request_target(c));
}

} // namespace quillon::aux
