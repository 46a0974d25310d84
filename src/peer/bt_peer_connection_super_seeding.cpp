// Super seeding on a BitTorrent connection: our pieces are hidden, the peer is offered one or two
// rare pieces at a time by HAVE, and only those may be requested; the offer moves on when the peer
// (or, strictly, another peer) announces an offered piece.
#include <memory>
#include <vector>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Offered pieces a peer has no interest in are replaced after this long.
constexpr std::int32_t uninterested_offer_ms = 10000;

} // namespace

void bt_peer_connection::write_superseed_bitfield(torrent const& t)
{
    peer_log(peer_log_alert::info, peer_log_event::BITFIELD, "not sending bitfield, super seeding");
    if (m_dispatch.supports_fast()) write_have_none();
    m_sent_bitfield = true;
    // Two offers: the first counts as super-seeded when the second is chosen.
    for (int i = 0; i < 2; ++i)
    {
        piece_index_t const piece = t.super_seeding_piece(m_have_pieces);
        if (piece >= piece_index_t(0)) superseed_piece(-1, static_cast<int>(piece));
    }
}

bool bt_peer_connection::refuse_unoffered_request(torrent const& t, peer_request const& r)
{
    if (!t.super_seeding() || superseeds_piece(r.piece)) return false;
    m_counters.inc_stats_counter(counters::invalid_piece_requests, 1);
    if (m_num_invalid_requests < 65535) ++m_num_invalid_requests;
    int const n = t.valid_metadata() ? t.torrent_file().num_pieces() : 0;
    bool const index_valid = r.piece >= piece_index_t(0) && r.piece < piece_index_t(n);
    bool const have = index_valid && t.have_piece(r.piece);
    if (should_log(peer_log_alert::info))
        peer_log(peer_log_alert::info, peer_log_event::INVALID_REQUEST,
                 "piece not super-seeded i: %d t: %d n: %d h: %d ss1: %d ss2: %d", m_peer_interested ? 1 : 0,
                 index_valid ? t.torrent_file().piece_size(r.piece) : -1, n, have ? 1 : 0,
                 static_cast<int>(m_superseed_piece[0]), static_cast<int>(m_superseed_piece[1]));
    write_reject_request(r);
    post_invalid_request(t, r, have, m_peer_interested, true);
    return true;
}

void bt_peer_connection::superseed_next_after_have(torrent& t, piece_index_t piece)
{
    if (!t.super_seeding() || m_settings.get_bool(settings_pack::strict_super_seeding) || !superseeds_piece(piece))
        return;
    // The peer completed a piece we offered: offer the next.
    superseed_piece(static_cast<int>(piece), static_cast<int>(t.super_seeding_piece(m_have_pieces)));
}

void bt_peer_connection::strict_superseed_after_have(torrent& t, piece_index_t piece)
{
    if (m_disconnecting || !t.super_seeding() || !m_settings.get_bool(settings_pack::strict_super_seeding)) return;
    // An offered piece moves on only once another peer has it, or when no other peer is there.
    if (superseeds_piece(piece) && t.num_peers() != 1) return;
    std::vector<peer_connection_interface*> const connections = t.connections();
    for (peer_connection_interface* c : connections)
    {
        auto* bt = dynamic_cast<bt_peer_connection*>(c);
        if (bt == nullptr || !bt->superseeds_piece(piece) || !bt->has_piece(piece)) continue;
        bt->superseed_piece(static_cast<int>(piece), static_cast<int>(t.super_seeding_piece(bt->m_have_pieces)));
    }
}

void bt_peer_connection::superseed_tick(torrent const& t)
{
    if (!t.super_seeding() || !t.connections_initialized() || m_peer_interested) return;
    if (m_became_uninterested != never && now_ms() - m_became_uninterested <= uninterested_offer_ms) return;
    superseed_piece(-1, static_cast<int>(t.super_seeding_piece(m_have_pieces)));
}

} // namespace quillon::aux
