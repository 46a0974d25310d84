// Share mode: a torrent that downloads only what it can upload again. It asks for the rarest piece
// once it has uploaded enough, and sheds seeds when they crowd out the peers it can serve.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "quillon/aux/random.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// A piece share mode takes on is wanted at the default priority.
constexpr int share_mode_priority = static_cast<std::uint8_t>(default_priority);

} // namespace

void torrent::rebalance_share_mode()
{
    if (is_seed()) return;

    int peers = 0;
    int seeds = 0;
    int downloaders = 0;
    std::int64_t missing_pieces = 0;
    int const num_pieces = m_torrent_file->num_pieces();
    for (peer_connection_interface const* c : m_connections)
    {
        if (c->is_connecting() || c->is_disconnecting()) continue;
        ++peers;
        if (c->is_seed())
        {
            ++seeds;
            continue;
        }
        if (c->peer_share_mode() || c->peer_upload_only() || c->peer_has_all()) continue;
        ++downloaders;
        missing_pieces += num_pieces - c->num_have_pieces();
    }
    if (peers == 0) return;

    // Too many seeds, when the connections run short: half the peers may stay seeds.
    if (seeds * 100 / peers > 50
        && (static_cast<unsigned>(peers) * 100 / static_cast<unsigned>(m_max_connections) > 90 || peers > 20))
    {
        std::vector<peer_connection_interface*> seed_connections;
        for (peer_connection_interface* c : m_connections)
            if (c->is_seed()) seed_connections.push_back(c);
        std::shuffle(seed_connections.begin(), seed_connections.end(), random_engine());
        std::size_t const to_disconnect =
            std::min(std::size_t(std::max(seeds - peers / 2, 0)), seed_connections.size());
        for (std::size_t i = 0; i < to_disconnect; ++i)
            seed_connections[i]->disconnect(errors::make_error_code(errors::upload_upload_connection),
                                            operation_t::bittorrent, disconnect_severity::normal);
    }

    if (downloaders == 0 || missing_pieces - 2 * seeds <= 0) return;

    need_picker();
    // Download no more than the uploads paid for.
    int const n = std::max(m_picker->num_have(), m_picker->count_wanted().num_pieces);
    // In 128 bits: the target at either end of its range times some 4 GB of pieces passes 64.
    if (n > 0
        && __int128{settings().get_int(settings_pack::share_mode_target)} * m_torrent_file->piece_length() * n
               > m_total_uploaded)
        return;
    if (m_picker->download_queue_size() > n / 20) return;

    // The rarest pieces we neither have nor want yet.
    std::vector<piece_index_t> rarest;
    int rarest_availability = INT_MAX;
    for (piece_index_t i(0); i < piece_index_t(num_pieces); ++i)
    {
        piece_picker::piece_stats_t const ps = m_picker->piece_stats(i);
        if (ps.peer_count == 0) continue;
        if (ps.priority == 0 && (ps.have || ps.downloading))
        {
            m_picker->set_piece_priority(i, share_mode_priority);
            continue;
        }
        if (ps.priority > 0 || ps.have) continue;
        if (ps.peer_count > rarest_availability) continue;
        if (ps.peer_count < rarest_availability)
        {
            rarest_availability = ps.peer_count;
            rarest.clear();
        }
        rarest.push_back(i);
    }
    update_gauge();
    update_want_peers();

    if (rarest.empty() || peers - rarest_availability < settings().get_int(settings_pack::share_mode_target)) return;
    piece_index_t const pick = rarest[random(static_cast<std::uint32_t>(rarest.size() - 1))];
    bool const was_finished = is_finished();
    m_picker->set_piece_priority(pick, share_mode_priority);
    update_gauge();
    update_peer_interest(was_finished);
    update_want_peers();
}

} // namespace quillon::aux
