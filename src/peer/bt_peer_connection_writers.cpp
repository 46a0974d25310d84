// The BitTorrent connection's message writers: each message built in a small local buffer, queued
// on the send buffer and counted; served blocks join the send buffer without a copy.
#include <array>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_message_writer.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/progress_alerts.hpp"

namespace quillon::aux {

namespace {

// The lookup result is dereferenced unchecked, so id must be one that find_bt_message knows. A
// negative result marks a message without a counter, which append_message skips.
int outgoing_counter(bt_message_id id) { return find_bt_message(static_cast<std::uint8_t>(id))->outgoing_counter; }

} // namespace

// Takes bytes from the callers' stack arrays: this append_send overload copies them, so the array
// may go out of scope as soon as the call returns. A negative counter queues the message without
// counting it.
void bt_peer_connection::append_message(std::span<char const> bytes, int counter)
{
    append_send(bytes);
    if (counter >= 0) m_counters.inc_stats_counter(counter, 1);
}

void bt_peer_connection::append_empty_message(bt_message_id const id)
{
    std::array<char, empty_message_size> m;
    write_empty_message(m, id);
    append_message(m, outgoing_counter(id));
}

// Unlike append_message, this passes the index on without testing its sign, so a message without a
// counter must be filtered out by the caller.
void bt_peer_connection::count_incoming(int counter) { m_counters.inc_stats_counter(counter, 1); }

// Does nothing when the peer is already choked. The flag is read here but not set, so a caller
// that sets m_choked before the call suppresses the message. Plugins are told after the message is
// queued, an order the other writers keep too.
void bt_peer_connection::write_choke()
{
    if (m_choked) return;
    append_empty_message(bt_message_id::choke);
    tell_plugins([](peer_plugin& p) { p.sent_choke(); });
}

// Has no guard like the one in write_choke: each call queues another UNCHOKE, and m_choked is left
// for the caller to update.
void bt_peer_connection::write_unchoke()
{
    append_empty_message(bt_message_id::unchoke);
    tell_plugins([](peer_plugin& p) { p.sent_unchoke(); });
}

void bt_peer_connection::write_interested()
{
    append_empty_message(bt_message_id::interested);
    tell_plugins([](peer_plugin& p) { p.sent_interested(); });
}

void bt_peer_connection::write_not_interested()
{
    append_empty_message(bt_message_id::not_interested);
    tell_plugins([](peer_plugin& p) { p.sent_not_interested(); });
}

// A dropped HAVE is neither queued nor reported to the plugins, and nothing is remembered for
// later; write_bitfield reads the torrent's state afresh when its turn comes.
void bt_peer_connection::write_have(piece_index_t index)
{
    // HAVE before the bitfield would tell the peer less than the bitfield will.
    if (!m_sent_bitfield) return;
    std::array<char, piece_index_message_size> m;
    write_piece_index_message(m, bt_message_id::have, static_cast<std::int32_t>(index));
    append_message(m, outgoing_counter(bt_message_id::have));
    tell_plugins([index](peer_plugin& p) { p.sent_have(index); });
}

// Writes the message and no more: keeping track of the request as outstanding is left to the
// caller.
void bt_peer_connection::write_request(peer_request const& r)
{
    std::array<char, request_message_size> m;
    write_request_message(m, bt_message_id::request, r);
    append_message(m, outgoing_counter(bt_message_id::request));
    tell_plugins([&r](peer_plugin& p) { p.sent_request(r); });
}

void bt_peer_connection::write_cancel(peer_request const& r)
{
    std::array<char, request_message_size> m;
    write_request_message(m, bt_message_id::cancel, r);
    append_message(m, outgoing_counter(bt_message_id::cancel));
    tell_plugins([&r](peer_plugin& p) { p.sent_cancel(r); });
    // Without the fast extension no REJECT will come: the request is given up now.
    if (!m_dispatch.supports_fast()) incoming_reject_request(r);
}

void bt_peer_connection::write_reject_request(peer_request const& r)
{
    // Counts the refusal itself, so it comes before the fast extension test: a peer without the
    // extension gets no message, yet the refusal still shows in the statistics.
    m_counters.inc_stats_counter(counters::piece_rejects, 1);
    if (!m_dispatch.supports_fast()) return;
    if (should_log(outgoing_message))
        peer_log(outgoing_message, peer_log_event::REJECT, "piece: %d | s: %d | l: %d", static_cast<int>(r.piece),
                 r.start, r.length);
    std::array<char, request_message_size> m;
    write_request_message(m, bt_message_id::reject_request, r);
    append_message(m, outgoing_counter(bt_message_id::reject_request));
    tell_plugins([&r](peer_plugin& p) { p.sent_reject_request(r); });
}

void bt_peer_connection::write_suggest(piece_index_t piece)
{
    if (!m_dispatch.supports_fast()) return;
    // The test spares the torrent lock and the picker lookup when nothing would be logged.
    if (should_log(outgoing_message))
    {
        std::shared_ptr<torrent> const t = m_torrent.lock();
        // A -1 in the log means the count is unknown, because the torrent is gone or has no
        // picker.
        int const num_peers = t && t->has_picker() ? t->picker().piece_peer_count(piece) : -1;
        peer_log(outgoing_message, peer_log_event::SUGGEST_PIECE, "piece: %d num_peers: %d", static_cast<int>(piece),
                 num_peers);
    }
    std::array<char, piece_index_message_size> m;
    write_piece_index_message(m, bt_message_id::suggest_piece, static_cast<std::int32_t>(piece));
    append_message(m, outgoing_counter(bt_message_id::suggest_piece));
    tell_plugins([piece](peer_plugin& p) { p.sent_suggest(piece); });
}

void bt_peer_connection::write_allow_fast(piece_index_t piece)
{
    if (!m_dispatch.supports_fast()) return;
    peer_log(outgoing_message, peer_log_event::ALLOWED_FAST, "%d", static_cast<int>(piece));
    std::array<char, piece_index_message_size> m;
    write_piece_index_message(m, bt_message_id::allowed_fast, static_cast<std::int32_t>(piece));
    append_message(m, outgoing_counter(bt_message_id::allowed_fast));
    tell_plugins([piece](peer_plugin& p) { p.sent_allow_fast(piece); });
}

// Goes straight to append_send, so keepalives are neither counted nor reported to the plugins.
void bt_peer_connection::write_keepalive()
{
    std::array<char, keepalive_message_size> m;
    write_keepalive_message(m);
    append_send(m);
}

void bt_peer_connection::write_dht_port()
{
    if (!m_dispatch.supports_dht_port() || !m_ses.has_dht()) return;
    int const port = m_ses.external_udp_port(m_local.address());
    // Must precede the cast below: a port of -1 would turn into 65535 and be sent as if it were
    // real.
    if (port < 0) return;
    peer_log(outgoing_message, peer_log_event::DHT_PORT, "%d", port);
    std::array<char, dht_port_message_size> m;
    write_dht_port_message(m, static_cast<std::uint16_t>(port));
    append_message(m, outgoing_counter(bt_message_id::dht_port));
}

// Keeps the port message from going out ahead of the bitfield. When the bitfield is still to come,
// nothing is queued or noted here.
void bt_peer_connection::dht_port_supported()
{
    if (m_sent_bitfield) write_dht_port();
}

// Does not test for the fast extension, which the message belongs to; the caller must, as
// write_bitfield does. Setting the flag lets write_have send from now on.
void bt_peer_connection::write_have_none()
{
    m_sent_bitfield = true;
    peer_log_event(outgoing_message, peer_log_event::HAVE_NONE);
    append_empty_message(bt_message_id::have_none);
    tell_plugins([](peer_plugin& p) { p.sent_have_none(); });
}

// Picks one way to announce our pieces: the super seeding form, HAVE_ALL, HAVE_NONE, silence or a
// full BITFIELD. The last four set m_sent_bitfield, without which write_have would drop later
// pieces. If the torrent is gone, it returns with the flag unchanged.
void bt_peer_connection::write_bitfield()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    // Tested ahead of the seed case, which would otherwise reveal all pieces at once with
    // HAVE_ALL.
    if (t->super_seeding())
    {
        write_superseed_bitfield(*t);
        return;
    }
    bool const fast = m_dispatch.supports_fast();
    if (fast && t->is_seed())
    {
        m_sent_bitfield = true;
        peer_log_event(outgoing_message, peer_log_event::HAVE_ALL);
        append_empty_message(bt_message_id::have_all);
        tell_plugins([](peer_plugin& p) { p.sent_have_all(); });
        return;
    }
    // A seed is counted from the metadata, so it needs no picker; a torrent that is neither a seed
    // nor has a picker counts as having nothing.
    int const num_have = t->is_seed() ? t->torrent_file().num_pieces() : (t->has_picker() ? t->picker().num_have() : 0);
    // Pieces announced ahead of their completion went out as HAVE only to the connections that had
    // sent their bitfield then, and go out as nothing when they complete: the bitfield carries them.
    std::vector<piece_index_t> const& announced = t->predictive_pieces();
    if (num_have == 0 && announced.empty())
    {
        if (fast)
        {
            write_have_none();
            return;
        }
        peer_log(info, peer_log_event::BITFIELD, "not sending bitfield, have none");
        // In the base protocol a missing bitfield means no pieces, so silence counts as sent and
        // later HAVE messages may follow.
        m_sent_bitfield = true;
        return;
    }

    int const n = t->torrent_file().num_pieces();
    // For a seed every bit starts set and the picker loop is skipped; otherwise all start clear.
    bitfield have(n, t->is_seed());
    if (!t->is_seed() && t->has_picker())
        for (int i = 0; i < n; ++i)
            if (t->picker().is_had_or_passed(piece_index_t(i))) have.set_bit(i);
    for (piece_index_t const piece : announced) have.set_bit(static_cast<int>(piece));
    if (should_log(outgoing_message))
    {
        std::string bits;
        bits.reserve(std::size_t(n));
        for (int i = 0; i < n; ++i) bits.push_back(have.get_bit(i) ? '1' : '0');
        peer_log(outgoing_message, peer_log_event::BITFIELD, "%s", bits.c_str());
    }
    m_sent_bitfield = true;
    // One buffer per announcement; small ones stay on the stack.
    int const size = 4 + bitfield_message_size(n);
    std::array<char, 4096> small;
    std::vector<char> large;
    std::span<char> out(small.data(), std::size_t(size));
    // A message of 4096 bytes still fits small, one of 4097 moves to large. The span was given the
    // full size over small regardless, so it must be redirected before anything is written through
    // it.
    if (size > int(small.size()))
    {
        large.resize(std::size_t(size));
        out = large;
    }
    write_bitfield_message(out, have);
    append_message(out, outgoing_counter(bt_message_id::bitfield));
}

void bt_peer_connection::write_piece(peer_request const& r, disk_buffer_holder buffer)
{
    // Header and block leave in one write: without the cork a header that starts a new send
    // buffer would go out alone.
    cork const c(*this);
    std::array<char, piece_message_header_size> header;
    write_piece_message_header(header, r);
    // Queued without a counter, since the piece is counted below once its block has joined.
    append_send(header);
    // The cipher works in place: an encrypted stream takes a copy, and the disk's buffer (which
    // may be the cache's, or the file mapped) is released untouched.
    if (m_enc_handler.is_send_encrypted())
        append_send({buffer.data(), std::size_t(r.length)});
    else
        append_send(std::move(buffer), r.length);
    // Records where the payload lies in the send buffer, so the block must already be appended.
    // With 113 bytes queued ahead of a 16384 byte block, the size is 16497 and the payload starts
    // at 113.
    m_payloads.add(static_cast<std::int32_t>(m_send_buffer.size()) - r.length, r.length);
    m_counters.inc_stats_counter(counters::num_outgoing_piece, 1);
    // The alert names the block by its index in the piece: with 16384 byte blocks, a start of
    // 32768 gives block 2. It is posted when the block is queued, not when the peer has received
    // it.
    if (m_ses.alerts().should_post<block_uploaded_alert>())
    {
        if (std::shared_ptr<torrent> const t = m_torrent.lock())
            t->alerts().emplace_alert<block_uploaded_alert>(t->alert_origin(), alert_endpoint(), m_peer_id,
                                                            r.start / block_size(), r.piece);
    }
    tell_plugins([&r](peer_plugin& p) { p.sent_piece(r); });
}

} // namespace quillon::aux
