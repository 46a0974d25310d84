// Asking for the blocks of pieces with a deadline: once a second the pieces due soonest go to the
// fastest connections, ahead of everything else they have queued.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <chrono>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

namespace {

using connection_list = std::vector<peer_connection_interface*>;

// A connection this far behind takes no more time-critical blocks.
constexpr time_duration max_queue_time = std::chrono::seconds(2);

// Fastest first, counting the block it would be asked for next.
void sort_by_queue_time(connection_list& candidates)
{
    std::sort(candidates.begin(), candidates.end(), [](peer_connection_interface* a, peer_connection_interface* b) {
        return a->download_queue_time(piece_picker::default_block_size)
               < b->download_queue_time(piece_picker::default_block_size);
    });
}

bool too_busy(connection_list const& candidates)
{
    return candidates.empty() || candidates.front()->download_queue_time(0) > max_queue_time;
}

std::int64_t milliseconds_between(time_point from, time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool contains(std::span<requested_block const> queue, piece_block const& block)
{
    return std::find(queue.begin(), queue.end(), block) != queue.end();
}

// Blocks of the piece requested from at most `max_peers` peers, those asked of the fewest first.
void busy_blocks(piece_picker const& picker, piece_index_t piece, int max_peers, std::vector<piece_block>& out)
{
    piece_picker::download_entry entry;
    picker.piece_info(piece, entry);
    // Without requested blocks the piece may have no download entry whose blocks could be read.
    if (entry.requested == 0) return;
    auto const blocks = picker.blocks_of(entry);
    for (int b = 0; b < int(blocks.size()); ++b)
    {
        auto const& info = blocks[std::size_t(b)];
        if (info.state == piece_picker::block_requested && info.num_peers <= max_peers) out.push_back({piece, b});
    }
    std::stable_sort(out.begin(), out.end(), [&](piece_block const& a, piece_block const& b) {
        return blocks[std::size_t(a.block_index)].num_peers < blocks[std::size_t(b.block_index)].num_peers;
    });
}

} // namespace

void torrent::request_time_critical_pieces()
{
    if (!m_picker) return;
    connection_list candidates;
    for (auto* c : m_connections)
        if (c->can_request_time_critical()) candidates.push_back(c);
    sort_by_queue_time(candidates);
    // The slowest tenth would only hold the pieces up.
    candidates.resize((candidates.size() * 9 + 9) / 10);

    connection_list with_requests;
    connection_list set_aside;
    time_point const now = clock_type::now();
    // Pieces due later than a piece usually takes can wait for the next second.
    time_point const horizon = now + std::chrono::milliseconds(m_piece_time.horizon_ms());
    for (auto i = m_time_critical_pieces.begin(); i != m_time_critical_pieces.end(); ++i)
    {
        if (candidates.empty()) break;
        if (i != m_time_critical_pieces.begin() && i->deadline > horizon) break;

        piece_picker::download_entry entry;
        m_picker->piece_info(i->piece, entry);
        int const free_blocks = m_picker->blocks_in_piece(i->piece) - entry.finished - entry.writing - entry.requested;
        int timed_out = 0;
        if (free_blocks == 0)
        {
            // Every block is on its way: ask again only for those that take too long.
            if (i->last_requested == time_point::min()) i->last_requested = now;
            if (m_piece_time.average >= 1)
                timed_out =
                    saturate_cast<int>(milliseconds_between(i->last_requested, now) / m_piece_time.timeout_ms());
            if (entry.requested == 0 || timed_out == 0) continue;
        }

        pick_time_critical_block(candidates, set_aside, *i, timed_out, with_requests);
        if (!set_aside.empty())
        {
            // They are candidates again for the next piece.
            candidates.insert(candidates.begin(), set_aside.begin(), set_aside.end());
            set_aside.clear();
            sort_by_queue_time(candidates);
        }
        if (too_busy(candidates)) break;
    }

    for (auto* c : with_requests) c->send_block_requests();
}

void torrent::pick_time_critical_block(connection_list& candidates, connection_list& set_aside,
                                       time_critical_piece& piece, int timed_out, connection_list& with_requests)
{
    std::vector<piece_block> blocks;
    for (bool found = true; found;)
    {
        found = false;
        if (too_busy(candidates)) return;
        auto const c = std::find_if(candidates.begin(), candidates.end(),
                                    [&](peer_connection_interface* p) { return p->has_piece(piece.piece); });
        if (c == candidates.end()) return;
        peer_connection_interface* const peer = *c;

        blocks.clear();
        m_picker->pick_free_blocks(piece.piece, peer->have_pieces(), peer->peer_info_struct(), blocks);
        bool const busy = blocks.empty();
        if (busy)
        {
            if (timed_out == 0) return;
            busy_blocks(*m_picker, piece.piece, timed_out, blocks);
            if (blocks.empty()) return;
        }

        piece_block const b = blocks.front();
        found = true;
        if (contains(peer->outstanding_blocks(), b))
        {
            set_aside.push_back(peer);
            candidates.erase(c);
            continue;
        }
        time_point const now = clock_type::now();
        bool const queued = contains(peer->queued_blocks(), b);
        request_flags_t const flags = request_flags::time_critical | (busy ? request_flags::busy : request_flags_t{});
        if (queued ? !peer->make_time_critical(b) : !peer->add_request(b, flags))
        {
            set_aside.push_back(peer);
            candidates.erase(c);
            continue;
        }
        if (queued || !busy) piece.last_requested = now;
        if (piece.first_requested == time_point::min()) piece.first_requested = now;
        if (std::find(with_requests.begin(), with_requests.end(), peer) == with_requests.end())
            with_requests.push_back(peer);

        if (!peer->can_request_time_critical())
        {
            candidates.erase(c);
            continue;
        }
        // Keep the candidates ordered: the one just asked is slower now.
        time_duration const behind = peer->download_queue_time(0);
        auto next = c;
        while (std::next(next) != candidates.end() && (*std::next(next))->download_queue_time(0) < behind)
        {
            std::iter_swap(next, std::next(next));
            ++next;
        }
    }
}

void torrent::cancel_non_critical()
{
    std::vector<piece_index_t> critical;
    critical.reserve(m_time_critical_pieces.size());
    for (auto const& entry : m_time_critical_pieces) critical.push_back(entry.piece);
    std::sort(critical.begin(), critical.end());
    auto const is_critical = [&](piece_block const& b) {
        return std::binary_search(critical.begin(), critical.end(), b.piece_index);
    };

    std::vector<piece_block> cancel;
    for (auto* c : m_connections)
    {
        cancel.clear();
        for (requested_block const& r : c->outstanding_blocks())
            if (!r.timed_out && !r.not_wanted && !is_critical(r.block)) cancel.push_back(r.block);
        for (requested_block const& r : c->queued_blocks())
            if (!is_critical(r.block)) cancel.push_back(r.block);
        for (piece_block const& b : cancel) c->cancel_request(b, true);
    }
}

} // namespace quillon::aux
