// What the peer's messages mean for a BitTorrent connection: its pieces, choking and interest, and
// our own choking and interest toward it.
#include <algorithm>

#include "quillon/aux/allowed_fast.hpp"
#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/extensions.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Ready for connections: the connections were told the metadata.
bool ready(torrent const& t) { return t.connections_initialized(); }

// The first of `pieces` that we lack and want, or -1.
piece_index_t first_wanted(piece_picker const& p, typed_bitfield<piece_index_t> const& pieces)
{
    // Walks in index order and stops at the first match, so it settles whether the peer has
    // anything for us, not which piece to ask for next. If the peer has 2 and 5 and we already
    // have 2, the answer is 5; a piece of priority 0 is passed over as unwanted.
    for (piece_index_t i(0); i < pieces.end_index(); ++i)
        if (pieces[i] && p.piece_priority(i) != 0 && !p.is_had_or_passed(i)) return i;
    return piece_index_t(-1);
}

} // namespace

// Answers for our own side: whether the torrent's metadata is known here. What the peer seems to
// have is kept apart, in m_has_metadata.
bool bt_peer_connection::has_metadata() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return t && t->valid_metadata();
}

int bt_peer_connection::num_pieces() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return t && t->valid_metadata() ? t->torrent_file().num_pieces() : 0;
}

// While the metadata is unknown a piece length of 0 is passed on, so block_size_for has to cope
// with 0.
int bt_peer_connection::block_size() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return block_size_for(t && t->valid_metadata() ? t->torrent_file().piece_length() : 0);
}

// The check for more than 0 pieces matters because an empty bitfield has a count equal to its size
// and would otherwise pass for a seed. Without metadata the answer is false, since the bitfield
// may still grow with each HAVE and a full one proves nothing yet.
bool bt_peer_connection::is_seed() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return m_num_pieces > 0 && m_num_pieces == m_have_pieces.size() && t && t->valid_metadata();
}

// An empty bitfield, or an index past its end, counts as a piece the peer lacks. The lower bound
// is not checked here, so a caller must have ruled out a negative index.
bool bt_peer_connection::has_piece(piece_index_t piece) const
{
    return !m_have_pieces.empty() && piece < m_have_pieces.end_index() && m_have_pieces[piece];
}

bool bt_peer_connection::on_parole() const { return m_peer_info != nullptr && m_peer_info->on_parole; }

void bt_peer_connection::set_max_out_request_queue(int n)
{
    // The field is 16 bits wide, so the value is clamped before the cast: 70000 is stored as 65535
    // and -5 as 0, where a bare cast would wrap.
    int const stored = std::clamp(n, 0, 65535);
    peer_log(info, peer_log_event::MAX_OUT_QUEUE_SIZE, "%d -> %d", int(m_max_out_request_queue), stored);
    m_max_out_request_queue = static_cast<std::uint16_t>(stored);
}

void bt_peer_connection::incoming_keepalive() { peer_log_event(incoming_message, peer_log_event::KEEPALIVE); }

void bt_peer_connection::incoming_choke()
{
    // A plugin that takes the message ends its handling before any state changes. A plugin may
    // also close the connection during the call, which is why m_disconnecting is read after it.
    if (plugin_took([](peer_plugin& p) { return p.on_choke(); }) || m_disconnecting) return;
    peer_log_event(incoming_message, peer_log_event::CHOKE);
    // Counted on the change alone: a second CHOKE in a row finds m_peer_choked already set and
    // leaves the counter as it is. incoming_unchoke mirrors this, so flag and counter must be
    // changed together in both.
    if (!m_peer_choked) m_counters.inc_stats_counter(counters::num_peers_down_unchoked, -1);
    m_peer_choked = true;
    set_endgame(false);
    clear_request_queue();
}

// Treats each outstanding block as if the peer had sent a reject for it, so the blocks go through
// the same path as real rejects.
void bt_peer_connection::reject_outstanding_requests()
{
    // Works on a copy, so the loop stays valid even if handling a reject changes m_download_queue.
    std::vector<requested_block> const outstanding = m_download_queue;
    for (requested_block const& b : outstanding)
    {
        incoming_reject_request(block_request(b.block));
        // Handling a reject can close the connection, and then the remaining blocks are left
        // alone.
        if (m_disconnecting) return;
    }
}

void bt_peer_connection::incoming_unchoke()
{
    if (plugin_took([](peer_plugin& p) { return p.on_unchoke(); })) return;
    peer_log_event(incoming_message, peer_log_event::UNCHOKE);
    if (m_peer_choked) m_counters.inc_stats_counter(counters::num_peers_down_unchoked, 1);
    m_peer_choked = false;
    m_last_unchoked = now_ms();
    // The flag, counter and time are already up to date at this point; blocks are picked just when
    // we have told the peer we are interested.
    if (m_disconnecting || !m_interesting) return;
    pick_blocks(counters::unchoke_piece_picks);
    send_block_requests();
}

void bt_peer_connection::incoming_interested()
{
    if (plugin_took([](peer_plugin& p) { return p.on_interested(); })) return;
    peer_log_event(incoming_message, peer_log_event::INTERESTED);
    if (!m_peer_interested)
    {
        m_counters.inc_stats_counter(counters::num_peers_up_interested, 1);
        m_peer_interested = true;
    }
    if (m_disconnecting) return;
    // Interest is taken as a sign that the peer knows the pieces, as a HAVE or HAVE_NONE is. It is
    // set before the redundancy check so that the check can see it.
    m_has_metadata = true;
    disconnect_if_redundant();
    if (m_disconnecting) return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (t && t->is_graceful_paused())
    {
        peer_log(info, peer_log_event::UNCHOKE, "did not unchoke, graceful pause mode");
        return;
    }
    if (!m_choked)
    {
        peer_log(info, peer_log_event::UNCHOKE, "sending redundant unchoke");
        // Written directly, because send_unchoke returns at once when m_choked is false. Going
        // round it also leaves the unchoke counters alone: this peer was counted when it was first
        // unchoked.
        write_unchoke();
        return;
    }
    maybe_unchoke_this_peer();
}

void bt_peer_connection::incoming_not_interested()
{
    if (plugin_took([](peer_plugin& p) { return p.on_not_interested(); })) return;
    peer_log_event(incoming_message, peer_log_event::NOT_INTERESTED);
    if (m_peer_interested)
    {
        m_counters.inc_stats_counter(counters::num_peers_up_interested, -1);
        m_became_uninterested = now_ms();
        m_peer_interested = false;
    }
    // A peer that wants nothing has no use for its upload slot, so it is choked here;
    // choke_this_peer does nothing if it already was.
    if (!m_disconnecting) choke_this_peer();
}

void bt_peer_connection::incoming_have(piece_index_t piece)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([piece](peer_plugin& p) { return p.on_have(piece); }) || m_disconnecting) return;
    // A peer may open with HAVE instead of a bitfield. It is then treated as having started with
    // nothing, which clears the bits before this piece is added; doing it later would wipe out the
    // piece just announced.
    if (!m_bitfield_received) incoming_have_none();
    // The peer got a piece we suggested: suggest more.
    if (m_settings.get_int(settings_pack::suggest_mode) == settings_pack::suggest_read_cache && !m_choked
        && std::find(m_sent_suggestions.begin(), m_sent_suggestions.end(), piece) != m_sent_suggestions.end())
        send_piece_suggestions(2);
    peer_log(incoming_message, peer_log_event::HAVE, "piece: %d", static_cast<int>(piece));
    // The HAVE_NONE handling and the suggestions above may have closed the connection.
    if (m_disconnecting) return;

    bool const metadata = t->valid_metadata();
    if (!metadata && piece >= m_have_pieces.end_index())
    {
        // Without metadata the bitfield grows, but not without bound.
        if (static_cast<int>(piece) > m_settings.get_int(settings_pack::max_piece_count)) return;
        // The new bits start clear: a HAVE for piece 9 on a bitfield of 4 makes it 10 long, with 4
        // to 8 unset and 9 set further down.
        m_have_pieces.resize(static_cast<int>(piece) + 1, false);
    }
    // With metadata the size is fixed, so an index outside it is a protocol error and ends the
    // connection. Without metadata the growth above has covered high indexes, and a negative one
    // is what can still fail here.
    if (piece < piece_index_t(0) || piece >= m_have_pieces.end_index())
    {
        peer_log(info, peer_log_event::INVALID_HAVE, "have-metadata have_piece: %d size: %d", static_cast<int>(piece),
                 m_have_pieces.size());
        disconnect(errors::make_error_code(errors::invalid_have), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    // Placed before the duplicate check, so a repeated HAVE reaches it too, whereas
    // strict_superseed_after_have runs for newly announced pieces.
    superseed_next_after_have(*t, piece);
    if (m_have_pieces[piece])
    {
        peer_log(incoming, peer_log_event::HAVE, "got redundant HAVE message for index: %d", static_cast<int>(piece));
        return;
    }
    // Bit and count must change together, past the duplicate check, because is_seed compares
    // m_num_pieces with the bitfield's size instead of counting bits.
    m_have_pieces.set_bit(piece);
    ++m_num_pieces;
    m_has_metadata = true;
    // Until the metadata is known the bits are just collected; init() later adds them to the
    // picker and decides on interest.
    if (!metadata) return;
    // Adds this one piece even when it completes the peer's set. The earlier pieces were counted
    // as they came, so calling add_seed as well would count them twice.
    if (t->has_picker()) t->picker().add_availability(piece);
    if (is_seed())
    {
        peer_log(info, peer_log_event::SEED, "this is a seed. p: %p", static_cast<void*>(m_peer_info));
        // Here, not only after the read: the HAVE may close this connection as redundant.
        note_complete_copy(*t);
        t->set_seed(m_peer_info, true);
        if (disconnect_if_redundant()) return;
    }
    // One piece settles it: no scan of the whole bitfield per HAVE.
    if (!we_have(*t, piece) && !t->is_upload_only() && !m_interesting
        && (!t->has_picker() || t->picker().piece_priority(piece) != 0))
        request_blocks_from_peer();
    disconnect_if_redundant();
    strict_superseed_after_have(*t, piece);
}

void bt_peer_connection::incoming_bitfield(typed_bitfield<piece_index_t> const& bits)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([&bits](peer_plugin& p) { return p.on_bitfield(bits); }) || m_disconnecting) return;
    // The text takes one character per piece, so it is built only when this message will be
    // logged.
    if (should_log(incoming_message))
    {
        std::string text;
        text.reserve(std::size_t(bits.size()));
        for (int i = 0; i < bits.size(); ++i) text.push_back(bits.bitfield::get_bit(i) ? '1' : '0');
        peer_log(incoming_message, peer_log_event::BITFIELD, "%s", text.c_str());
    }
    // A wrong length cannot be mapped to pieces, so it ends the connection. Before the metadata
    // there is nothing to compare with and any length is accepted.
    if (t->valid_metadata() && bits.size() != m_have_pieces.size())
    {
        if (should_log(incoming_message))
            peer_log(incoming_message, peer_log_event::BITFIELD, "invalid size: %d expected %d", bits.size(),
                     m_have_pieces.size());
        disconnect(errors::make_error_code(errors::invalid_bitfield_size), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    if (m_bitfield_received && t->has_picker() && t->valid_metadata()) t->picker().remove_availability(m_have_pieces);
    m_bitfield_received = true;

    int const count = bits.count();
    // A bitfield of no bits, possible before the metadata, names no seed.
    bool const seed = count == bits.size() && count > 0;
    t->set_seed(m_peer_info, seed);
    m_have_pieces = bits;
    m_num_pieces = count;
    if (seed) peer_log(info, peer_log_event::SEED, "this is a seed. p: %p", static_cast<void*>(m_peer_info));
    // Until the metadata is set up: the torrent counts the pieces when it initialises its connections.
    if (!t->connections_initialized()) return;
    if (seed)
    {
        // A seed is added to the picker as a whole, and this branch returns before
        // add_availability below, so its pieces are not counted a second time.
        if (t->has_picker()) t->picker().add_seed();
        if (!t->is_upload_only()) request_blocks_from_peer();
        disconnect_if_redundant();
        return;
    }
    if (t->has_picker()) t->picker().add_availability(m_have_pieces);
    // Whether a partial bitfield holds something we want takes a scan of the pieces; that is put
    // off to a posted update, while a seed is asked straight away above.
    update_interest();
}

void bt_peer_connection::incoming_have_all()
{
    peer_log_event(incoming_message, peer_log_event::HAVE_ALL);
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([](peer_plugin& p) { return p.on_have_all(); }) || m_disconnecting) return;
    if (m_bitfield_received && t->has_picker() && t->valid_metadata()) t->picker().remove_availability(m_have_pieces);
    // Kept as a flag because the number of pieces may not be known yet; init() uses it to fill the
    // bitfield once it is.
    m_have_all = true;
    peer_log(info, peer_log_event::SEED, "this is a seed p: %p", static_cast<void*>(m_peer_info));
    t->set_seed(m_peer_info, true);
    m_bitfield_received = true;
    if (!ready(*t))
    {
        // A seed is worth asking before its pieces are known; the INTERESTED itself waits for the
        // metadata.
        request_blocks_from_peer();
        disconnect_if_redundant();
        return;
    }
    m_have_pieces.resize(t->torrent_file().num_pieces(), true);
    // The resize gives the value true to added bits alone. If the bitfield already had its full
    // length with 10 of 100 bits set, the resize changes nothing and this loop sets the other 90.
    for (int i = 0; i < m_have_pieces.size(); ++i) m_have_pieces.bitfield::set_bit(i);
    m_num_pieces = m_have_pieces.size();
    if (t->has_picker()) t->picker().add_seed();
    settle_interest_in_seed(*t);
}

// Shared by HAVE_ALL and init(). A seed has whatever we may want, so no scan is needed: our own
// upload-only state decides between declining and asking.
void bt_peer_connection::settle_interest_in_seed(torrent const& t)
{
    if (t.is_upload_only())
        send_not_interested();
    else
        request_blocks_from_peer();
    disconnect_if_redundant();
}

void bt_peer_connection::incoming_have_none()
{
    peer_log_event(incoming_message, peer_log_event::HAVE_NONE);
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([](peer_plugin& p) { return p.on_have_none(); }) || m_disconnecting) return;
    if (m_bitfield_received && t->has_picker() && t->valid_metadata())
    {
        if (m_have_all)
            t->picker().remove_seed();
        else
            t->picker().remove_availability(m_have_pieces);
    }
    t->set_seed(m_peer_info, false);
    m_bitfield_received = true;
    m_have_all = false;
    for (int i = 0; i < m_have_pieces.size(); ++i) m_have_pieces.bitfield::clear_bit(i);
    m_num_pieces = 0;
    // Saying it has no pieces is also taken as knowing about them, so the peer is marked as having
    // the metadata.
    m_has_metadata = true;
    send_not_interested();
    disconnect_if_redundant();
}

// Without a picker there is no state per piece, so the answer is all or nothing: true for any
// piece if the torrent is a seed, otherwise false.
bool bt_peer_connection::we_have(torrent& t, piece_index_t piece)
{
    if (t.has_picker()) return t.picker().is_had_or_passed(piece);
    return t.is_seed();
}

// Common filter for suggestions and fast grants. An index out of range is logged and ignored,
// where the same index in a HAVE ends the connection.
bool bt_peer_connection::offered_piece_wanted(torrent& t, piece_index_t piece, quillon::peer_log_event const invalid)
{
    if (piece < piece_index_t(0))
    {
        peer_log(incoming_message, invalid, "%d", static_cast<int>(piece));
        return false;
    }
    // Without metadata neither the upper bound nor our own pieces can be checked, so any index
    // that is not negative passes and a further limit is up to the caller.
    if (!t.valid_metadata()) return true;
    if (piece >= m_have_pieces.end_index())
    {
        peer_log(incoming_message, invalid, "%d s: %d", static_cast<int>(piece), m_have_pieces.size());
        return false;
    }
    return !we_have(t, piece);
}

void bt_peer_connection::incoming_suggest(piece_index_t piece)
{
    peer_log(incoming_message, peer_log_event::SUGGEST_PIECE, "piece: %d", static_cast<int>(piece));
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([piece](peer_plugin& p) { return p.on_suggest(piece); }) || m_disconnecting) return;
    if (!offered_piece_wanted(*t, piece, peer_log_event::INVALID_SUGGEST)) return;
    int const limit = m_settings.get_int(settings_pack::max_suggest_pieces);
    // A limit of 0 or less keeps no suggestions.
    if (limit <= 0) return;
    if (int(m_suggested_pieces.size()) > limit) m_suggested_pieces.resize(std::size_t(limit - 1));
    // Newest first: the latest suggestion goes to the front of the list.
    m_suggested_pieces.insert(m_suggested_pieces.begin(), piece);
    peer_log(info, peer_log_event::SUGGEST_PIECE, "piece: %d added to set: %d", static_cast<int>(piece),
             int(m_suggested_pieces.size()));
}

void bt_peer_connection::incoming_allowed_fast(piece_index_t piece)
{
    peer_log(incoming_message, peer_log_event::ALLOWED_FAST, "%d", static_cast<int>(piece));
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    if (plugin_took([piece](peer_plugin& p) { return p.on_allowed_fast(piece); }) || m_disconnecting) return;
    if (!offered_piece_wanted(*t, piece, peer_log_event::INVALID_ALLOWED_FAST)) return;
    // Without metadata the index cannot be checked: only plausible ones are kept.
    if (!t->valid_metadata() && static_cast<int>(piece) > m_settings.get_int(settings_pack::max_piece_count)) return;
    // A peer repeating a grant must not grow the list.
    if (std::find(m_allowed_fast.begin(), m_allowed_fast.end(), piece) != m_allowed_fast.end()) return;
    m_allowed_fast.push_back(piece);
    // A grant does not say that the peer has the piece, so that is checked before asking. The
    // index is known to be in range here, since offered_piece_wanted refused the others.
    if (has_piece(piece) && t->valid_metadata() && t->has_picker() && t->picker().piece_priority(piece) != 0)
        request_blocks_from_peer();
}

void bt_peer_connection::incoming_dht_port(int port)
{
    peer_log(incoming_message, peer_log_event::DHT_PORT, "p: %d", port);
    // The message carries just a port; the address is the one this connection already talks to.
    m_ses.add_dht_node(udp_endpoint(m_remote.address(), static_cast<std::uint16_t>(port)));
}

bool bt_peer_connection::on_unknown_message(int packet_size, std::uint8_t id, std::span<char const> body)
{
    return plugin_took([&](peer_plugin& p) { return p.on_unknown_message(packet_size, id, body); });
}

// Brings the connection up to date once the metadata is known: it sizes the bitfield, adds the
// peer to the picker and settles interest. Nothing guards against a second call, which would add
// the peer's pieces to the availability again.
void bt_peer_connection::init()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->valid_metadata()) return;
    int const n = t->torrent_file().num_pieces();
    m_have_pieces.resize(n, m_have_all);
    if (m_have_all)
    {
        for (int i = 0; i < n; ++i) m_have_pieces.bitfield::set_bit(i);
        m_num_pieces = n;
    }
    if (m_num_pieces == n && n > 0)
    {
        peer_log(info, peer_log_event::INIT, "this is a seed p: %p", static_cast<void*>(m_peer_info));
        t->set_seed(m_peer_info, true);
        if (t->has_picker()) t->picker().add_seed();
        settle_interest_in_seed(*t);
        return;
    }
    // update_interest makes the picker when it needs one, so the decision is left to it.
    if (!t->has_picker())
    {
        update_interest();
        return;
    }
    // Bits collected before the setup were not counted on arrival, because incoming_have and
    // incoming_bitfield return early then; this is where they enter the availability.
    if (m_num_pieces > 0) t->picker().add_availability(m_have_pieces);
    if (first_wanted(t->picker(), m_have_pieces) >= piece_index_t(0))
        request_blocks_from_peer();
    else
        send_not_interested();
}

// Gathers repeated calls into one decision: while an update is posted, further calls return at
// once. The result is not there when this returns, so a caller must not rely on m_interesting
// having changed.
void bt_peer_connection::update_interest()
{
    if (m_interest_update_posted) return;
    m_interest_update_posted = true;
    // The decision runs even when the connection closed meanwhile; its sends are then no-ops.
    boost::asio::post(m_ios, [self = self_bt()] { self->update_interest_impl(); });
}

void bt_peer_connection::update_interest_impl()
{
    // Cleared first, so that a call made while the decision runs posts a new update instead of
    // being lost.
    m_interest_update_posted = false;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    if (m_have_pieces.empty())
    {
        peer_log(info, peer_log_event::UPDATE_INTEREST, "connections not initialized");
        return;
    }
    if (!ready(*t))
    {
        peer_log(info, peer_log_event::UPDATE_INTEREST, "not ready for connections");
        return;
    }
    // An upload-only torrent wants no pieces, so it skips the scan and goes straight on to
    // declining.
    if (!t->is_upload_only())
    {
        // A bitfield may come before anything made the picker.
        t->need_picker();
        if (piece_index_t const i = first_wanted(t->picker(), m_have_pieces); i >= piece_index_t(0))
        {
            peer_log(info, peer_log_event::UPDATE_INTEREST, "interesting, piece: %d", static_cast<int>(i));
            request_blocks_from_peer();
            disconnect_if_redundant();
            return;
        }
    }
    peer_log(info, peer_log_event::UPDATE_INTEREST, "not interesting");
    send_not_interested();
    disconnect_if_redundant();
}

void bt_peer_connection::request_blocks_from_peer()
{
    if (in_handshake()) return;
    send_interested();
    // A choking peer still serves the pieces in its allowed-fast set, so with at least one grant
    // there is a point in picking blocks.
    if (m_peer_choked && m_allowed_fast.empty()) return;
    pick_blocks(counters::interesting_piece_picks);
    send_block_requests();
}

void bt_peer_connection::send_interested()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // Returns if interest was already sent, so the counter rises once per change. Before the
    // connections are set up nothing is sent or recorded, and a later call can still do it.
    if (m_interesting || !t || !ready(*t)) return;
    m_interesting = true;
    m_counters.inc_stats_counter(counters::num_peers_down_interested, 1);
    write_interested();
    peer_log_event(outgoing_message, peer_log_event::INTERESTED);
}

void bt_peer_connection::send_not_interested()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !ready(*t)) return;
    if (!m_interesting)
    {
        disconnect_if_redundant();
        return;
    }
    m_interesting = false;
    m_became_uninteresting = now_ms();
    m_counters.inc_stats_counter(counters::num_peers_down_interested, -1);
    m_slow_start = false;
    // The flag and counter are changed first so that this check sees the new state. If it closes
    // the connection, the message is no longer written.
    disconnect_if_redundant();
    if (m_disconnecting) return;
    write_not_interested();
    peer_log_event(outgoing_message, peer_log_event::NOT_INTERESTED);
}

bool bt_peer_connection::send_choke()
{
    if (m_choked) return false;
    if (m_peer_info != nullptr && m_peer_info->optimistic_unchoke)
    {
        m_peer_info->optimistic_unchoke = false;
        m_counters.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, -1);
    }
    // Forgets what was suggested, so the same pieces can be suggested again at the next unchoke.
    m_sent_suggestions.clear();
    m_sent_suggestions.shrink_to_fit();
    peer_log_event(outgoing_message, peer_log_event::CHOKE);
    write_choke();
    m_counters.inc_stats_counter(counters::num_peers_up_unchoked_all, -1);
    // Peers that ignore the unchoke slots appear in the total alone; send_unchoke makes the same
    // distinction, and the two must agree for the slot count to balance.
    if (!ignore_unchoke_slots()) m_counters.inc_stats_counter(counters::num_peers_up_unchoked, -1);
    m_choked = true;
    m_last_choke = now_ms();
    m_num_invalid_requests = 0;

    // Queued requests go unanswered by a choke: reject them, but those the allowed-fast set covers.
    for (auto i = m_requests.begin(); i != m_requests.end();)
    {
        if (std::find(m_accept_fast.begin(), m_accept_fast.end(), i->piece) != m_accept_fast.end())
        {
            ++i;
            continue;
        }
        peer_request const r = *i;
        m_counters.inc_stats_counter(counters::choked_piece_requests, 1);
        write_reject_request(r);
        // The returned iterator is the next entry, so the loop must not advance it itself.
        i = drop_upload_request(i);
    }
    return true;
}

// Returns true if an UNCHOKE was sent. It does not look for a free slot; that is for
// maybe_unchoke_this_peer or the torrent to decide.
bool bt_peer_connection::send_unchoke()
{
    if (!m_choked) return false;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !ready(*t)) return false;
    // Suggestions go out ahead of the UNCHOKE, so the peer has them when it may start to request.
    if (m_settings.get_int(settings_pack::suggest_mode) == settings_pack::suggest_read_cache) send_piece_suggestions(2);
    m_last_unchoke = now_ms();
    write_unchoke();
    m_counters.inc_stats_counter(counters::num_peers_up_unchoked_all, 1);
    if (!ignore_unchoke_slots()) m_counters.inc_stats_counter(counters::num_peers_up_unchoked, 1);
    m_choked = false;
    // The running total at this moment is the base from which the upload of this unchoked period
    // can be measured.
    m_uploaded_at_last_unchoke = m_statistics.total_payload_upload();
    peer_log_event(outgoing_message, peer_log_event::UNCHOKE);
    return true;
}

void bt_peer_connection::choke_this_peer()
{
    if (m_choked) return;
    // A peer outside the slots takes up none, so it is choked directly; for the others the torrent
    // does it and the session is told to look at the slots again.
    if (ignore_unchoke_slots())
    {
        send_choke();
        return;
    }
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    if (m_peer_info != nullptr && m_peer_info->optimistic_unchoke)
    {
        // Clearing the flag here also keeps send_choke from lowering the optimistic counter a
        // second time.
        m_peer_info->optimistic_unchoke = false;
        m_counters.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, -1);
        m_ses.trigger_optimistic_unchoke();
    }
    t->choke_peer(*this);
    m_ses.trigger_unchoke();
}

void bt_peer_connection::maybe_unchoke_this_peer()
{
    if (ignore_unchoke_slots())
    {
        peer_log(info, peer_log_event::UNCHOKE, "about to unchoke, peer ignores unchoke slots");
        send_unchoke();
        return;
    }
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (t && m_ses.preemptive_unchoke())
    {
        t->unchoke_peer(*this);
        return;
    }
    if (should_log(info))
        peer_log(info, peer_log_event::UNCHOKE,
                 "did not unchoke, the number of uploads (%d) is more than or equal to the available slots (%d), "
                 "limit (%d)",
                 int(m_counters[counters::num_peers_up_unchoked]), int(m_counters[counters::num_unchoke_slots]),
                 m_settings.get_int(settings_pack::unchoke_slots_limit));
}

void bt_peer_connection::send_allowed_set()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    if (!t->valid_metadata())
    {
        peer_log(info, peer_log_event::ALLOWED, "skipping allowed set because we don't have metadata");
        return;
    }
    if (t->super_seeding())
    {
        peer_log(info, peer_log_event::ALLOWED, "skipping allowed set because of super seeding");
        return;
    }
    if (m_upload_only || is_seed() || m_have_all)
    {
        peer_log(info, peer_log_event::ALLOWED, "skipping allowed set because peer is upload only");
        return;
    }
    int const k = m_settings.get_int(settings_pack::allowed_fast_set_size);
    for (piece_index_t const piece :
         allowed_fast_set(m_remote.address(), wire_info_hash(), t->torrent_file().num_pieces(), k, m_have_pieces))
    {
        write_allow_fast(piece);
        if (m_accept_fast.empty())
        {
            m_accept_fast.reserve(10);
            m_accept_fast_piece_cnt.reserve(10);
        }
        // The two vectors run in parallel: the count at an index belongs to the piece at the same
        // index, so they must grow and shrink together. send_choke reads m_accept_fast to decide
        // which queued requests survive a choke.
        m_accept_fast.push_back(piece);
        m_accept_fast_piece_cnt.push_back(0);
    }
}

void bt_peer_connection::received_piece(piece_index_t piece)
{
    if (in_handshake()) return;
    peer_log(incoming, peer_log_event::RECEIVED, "piece: %d", static_cast<int>(piece));
    // A suggestion or fast grant is of no more use once the piece is in. Emptying m_allowed_fast
    // also stops request_blocks_from_peer from picking blocks while the peer chokes us.
    for (std::vector<piece_index_t>* list : {&m_suggested_pieces, &m_allowed_fast})
    {
        auto const i = std::find(list->begin(), list->end(), piece);
        if (i != list->end()) list->erase(i);
    }
    if (has_piece(piece))
    {
        // We may want nothing more from this peer.
        update_interest();
        if (m_disconnecting) return;
    }
    disconnect_if_redundant();
}

void bt_peer_connection::announce_piece(piece_index_t piece)
{
    if (in_handshake()) return;
    // A peer that has the piece gains nothing from our HAVE, so it is left out unless the setting
    // asks for it.
    if (!m_settings.get_bool(settings_pack::send_redundant_have) && has_piece(piece))
    {
        peer_log(outgoing_message, peer_log_event::HAVE, "piece: %d SUPPRESSED", static_cast<int>(piece));
        return;
    }
    if (disconnect_if_redundant()) return;
    peer_log(outgoing_message, peer_log_event::HAVE, "piece: %d", static_cast<int>(piece));
    write_have(piece);
}

void bt_peer_connection::send_piece_suggestions(int n)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || n < 1) return;
    std::span<piece_index_t const> const suggested = t->suggest_pieces();
    std::size_t const before = m_sent_suggestions.size();
    // Runs from the newest suggestion backwards and counts what this call added, not the whole
    // list. With 4 sent before and n of 2, it stops when the list holds 6.
    for (auto i = suggested.rbegin(); i != suggested.rend() && int(m_sent_suggestions.size() - before) < n; ++i)
    {
        if (has_piece(*i)) continue;
        // Computed anew in each round because push_back can move the vector's storage and leave an
        // older iterator dangling.
        auto const sent_end = m_sent_suggestions.begin() + std::ptrdiff_t(before);
        if (std::find(m_sent_suggestions.begin(), sent_end, *i) != sent_end) continue;
        m_sent_suggestions.push_back(*i);
    }
    // Sent in the torrent's order, oldest first.
    std::reverse(m_sent_suggestions.begin() + std::ptrdiff_t(before), m_sent_suggestions.end());
    for (std::size_t k = before; k < m_sent_suggestions.size(); ++k)
        if (!m_connecting && !in_handshake() && !has_piece(m_sent_suggestions[k])) write_suggest(m_sent_suggestions[k]);
    int const limit = std::max(0, m_settings.get_int(settings_pack::max_suggest_pieces));
    // Drops the oldest entries: with a limit of 3 and 5 entries, the first 2 go. A dropped piece
    // is no longer remembered as sent and may be suggested again.
    if (int(m_sent_suggestions.size()) > limit)
        m_sent_suggestions.erase(m_sent_suggestions.begin(), m_sent_suggestions.end() - std::ptrdiff_t(limit));
}

void bt_peer_connection::send_upload_only(bool upload_only)
{
    if (m_connecting || in_handshake()) return;
    if (should_log(outgoing_message))
        peer_log(outgoing_message, peer_log_event::UPLOAD_ONLY, "%d", upload_only ? 1 : 0);
    write_upload_only(upload_only);
}

void bt_peer_connection::superseed_piece(int replace_piece, int new_piece)
{
    if (m_connecting || in_handshake()) return;
    // A new piece of -1 ends super seeding for this peer. The first slot at -1 means no offer is
    // open, so a repeated end sends nothing.
    if (new_piece == -1)
    {
        if (m_superseed_piece[0] == piece_index_t(-1)) return;
        m_superseed_piece[0] = piece_index_t(-1);
        m_superseed_piece[1] = piece_index_t(-1);
        peer_log(info, peer_log_event::SUPER_SEEDING, "ending");
        write_bitfield();
        return;
    }
    peer_log(outgoing_message, peer_log_event::HAVE, "piece: %d (super seed)", new_piece);
    write_have(piece_index_t(new_piece));
    // Newest first: after offering a then b, (b, a); a completed and c offered, (c, b).
    if (replace_piece >= 0 && piece_index_t(replace_piece) == m_superseed_piece[0])
        m_superseed_piece[0] = m_superseed_piece[1];
    // If the finished piece was the newest offer, the older one has just been moved up: from (b,
    // a) with b completed the pair is now (a, a), and offering c makes it (c, a).
    m_superseed_piece[1] = m_superseed_piece[0];
    m_superseed_piece[0] = piece_index_t(new_piece);
}

} // namespace quillon::aux
