// The metadata exchange extension: the info dictionary fetched piece by piece from peers for a
// torrent that has only its info-hash, and served to peers once known.
#include "quillon/aux/ut_metadata.hpp"

#include <algorithm>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/extension_messages.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/extensions/ut_metadata.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

namespace aux {

namespace {

// Moves a torrent's info dictionary between peers in pieces of fixed size. The torrent's plugin
// owns the buffer and the state of each piece, which its peer plugins share; a peer plugin handles
// the messages of one connection. The extension handshake supplies the peer's message id, without
// which nothing is sent, and then request_next_piece lets the plugin choose a piece. Arriving data
// goes to store_metadata_piece, which hands the buffer to the torrent once all pieces are in, and
// from then on requests are served from the torrent's copy.
enum metadata_message_type : int
{
    // These values are sent as msg_type and index the names below, so their order 0, 1, 2 must not
    // change.
    metadata_request,
    metadata_data,
    metadata_reject,
};

char const* metadata_message_name(int type)
{
    static char const* const names[] = {"request", "data", "dont-have"};
    return type >= 0 && type < 3 ? names[type] : "";
}

// Rounds up: one byte beyond a full piece makes two pieces, and size 0 makes none.
int num_metadata_pieces(int size) { return (size + metadata_piece_size - 1) / metadata_piece_size; }

} // namespace

std::shared_ptr<peer_plugin> ut_metadata_plugin::new_connection(peer_connection_handle const& pc)
{
    std::shared_ptr<peer_connection> const c = pc.native_handle();
    // The static_cast below is valid only for BitTorrent connections, so other kinds get no
    // plugin.
    if (!c || c->type() != peer_connection::connection_type::bittorrent) return nullptr;
    return std::make_shared<ut_metadata_peer_plugin>(shared_from_this(), static_cast<bt_peer_connection&>(*c));
}

int ut_metadata_plugin::metadata_size() const
{
    // While a download runs, the size is that of the buffer; store_metadata_piece empties the
    // buffer on success, and the torrent answers from then on. With neither, the size is 0.
    if (!m_metadata.empty()) return int(m_metadata.size());
    std::shared_ptr<torrent> const t = m_torrent.lock();
    return t && t->valid_metadata() ? t->torrent_file().metadata_size() : 0;
}

std::span<char const> ut_metadata_plugin::metadata_piece(int piece) const
{
    std::span<char const> all;
    if (!m_metadata.empty())
        all = m_metadata;
    else if (std::shared_ptr<torrent> const t = m_torrent.lock(); t && t->valid_metadata())
        all = t->torrent_file().info_section_bytes();
    std::size_t const offset = std::size_t(piece) * metadata_piece_size;
    // A negative piece turns into a huge offset when converted, but is refused here before the
    // offset is used. The last piece is cut to what remains. The result is a view into the buffer
    // or the torrent, so it must not outlive either.
    if (piece < 0 || offset >= all.size()) return {};
    return all.subspan(offset, std::min(all.size() - offset, std::size_t(metadata_piece_size)));
}

void ut_metadata_plugin::resize(int size)
{
    // Buffer and piece states are sized together, since their sizes are checked separately before
    // data is copied. Growing from the single placeholder made by pick_piece_to_request keeps the
    // request count of piece 0.
    m_metadata.resize(std::size_t(size));
    m_pieces.resize(std::size_t(num_metadata_pieces(size)));
}

void ut_metadata_plugin::set_size_from_handshake(int size)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // A size over the limit is ignored without faulting the peer; the size can still come with the
    // first data message, which is checked against a setting instead.
    if (!t || t->valid_metadata() || size > max_handshake_metadata_size) return;
    resize(size);
}

int ut_metadata_plugin::pick_piece_to_request(bool has_metadata, time_point now)
{
    // Without a size yet, piece 0 brings it.
    if (m_pieces.empty()) m_pieces.resize(1);
    // Picks the least requested piece, and the lowest index among equals: counts of 1, 0, 0 give
    // piece 1. This spreads requests from all peers over the pieces.
    auto const it = std::min_element(m_pieces.begin(), m_pieces.end(), [](piece_state const& a, piece_state const& b) {
        return a.request_count < b.request_count;
    });
    // The code counts on received being greater than a real request count, so when it is the
    // minimum, every piece has arrived.
    if (it->request_count == received) return -1;
    // The source is set when a piece is stored, so this three-second wait concerns pieces fetched
    // again after the torrent refused the dictionary. It ends early if the peer that delivered the
    // piece has gone or is disconnecting.
    if (it->last_requested != time_point::min())
        if (std::shared_ptr<ut_metadata_peer_plugin> const source = it->source.lock();
            source && !source->disconnecting() && now - it->last_requested < std::chrono::seconds(3))
            return -1;
    ++it->request_count;
    // Asking a peer not known to have the metadata raises the count but sets no time, so such a
    // guess does not hold up a request to a better peer.
    if (has_metadata) it->last_requested = now;
    return int(it - m_pieces.begin());
}

bool ut_metadata_plugin::store_metadata_piece(std::shared_ptr<ut_metadata_peer_plugin> const& source,
                                              std::span<char const> bytes, int piece, int total_size, time_point now)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return false;
    bt_peer_connection& c = source->connection();
    if (t->valid_metadata())
    {
        c.peer_log(info, peer_log_event::UT_METADATA, "already have metadata");
        t->add_redundant_bytes(int(bytes.size()), torrent::waste_reason::piece_unknown);
        return false;
    }
    // No handshake gave a usable size, so the first data message sets it. This has to come before
    // the piece check, which needs m_pieces at its full length.
    if (m_metadata.empty())
    {
        if (total_size <= 0 || total_size > t->settings().get_int(settings_pack::max_metadata_size))
        {
            c.peer_log(info, peer_log_event::UT_METADATA, "metadata size too big: %d", total_size);
            return false;
        }
        resize(total_size);
    }
    if (piece < 0 || piece >= int(m_pieces.size()))
    {
        c.peer_log(info, peer_log_event::UT_METADATA, "piece: %d INVALID", piece);
        return false;
    }
    // Every message must agree with the size the buffer was made for, or its pieces would belong
    // to a different dictionary.
    if (total_size != int(m_metadata.size()))
    {
        c.peer_log(info, peer_log_event::UT_METADATA, "total_size: %d INCONSISTENT WITH: %d", total_size,
                   int(m_metadata.size()));
        return false;
    }
    std::size_t const offset = std::size_t(piece) * metadata_piece_size;
    // Keeps the copy inside the buffer: a last piece longer than the remaining space is refused.
    if (offset + bytes.size() > m_metadata.size()) return false;

    std::copy(bytes.begin(), bytes.end(), m_metadata.begin() + std::ptrdiff_t(offset));
    m_pieces[std::size_t(piece)].request_count = received;
    m_pieces[std::size_t(piece)].source = source;
    if (std::any_of(m_pieces.begin(), m_pieces.end(), [](piece_state const& s) { return s.request_count != received; }))
        return false;

    if (t->set_metadata(m_metadata))
    {
        // Swapping with an empty vector releases the memory, which clear() would keep. The empty
        // buffer also sends metadata_size and metadata_piece to the torrent's copy.
        std::vector<char>().swap(m_metadata);
        std::vector<piece_state>().swap(m_pieces);
        return true;
    }
    // The torrent got its metadata some other way, so the peers that sent these pieces are not
    // held back.
    if (t->valid_metadata()) return false;
    // The whole dictionary is asked for again; whoever sent a piece of it waits first, longer when
    // one peer alone sent all of it.
    bool const single_piece = m_pieces.size() == 1;
    for (piece_state& s : m_pieces)
    {
        // A zero count makes the piece eligible again. The buffer keeps its size, and the new data
        // overwrites the old.
        s.request_count = 0;
        if (std::shared_ptr<ut_metadata_peer_plugin> const p = s.source.lock())
            p->hold_back_until(now + std::chrono::seconds(20 + int(random(50)))
                               + std::chrono::seconds(single_piece ? 300 : 0));
    }
    return false;
}

bool ut_metadata_peer_plugin::disconnecting() const { return m_connection.is_disconnecting(); }

void ut_metadata_peer_plugin::add_handshake(entry& handshake)
{
    // Announces the id that the peer must put on its messages to us; on_extended matches against
    // the same value.
    handshake["m"]["ut_metadata"] = int(extension_id::ut_metadata);
    if (std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock(); t && t->valid_metadata())
        handshake["metadata_size"] = t->torrent_file().metadata_size();
}

bool ut_metadata_peer_plugin::on_extension_handshake(bdecode_node const& handshake)
{
    // Cleared first, so a later handshake that leaves the extension out stops further sending.
    m_peer_message_id = 0;
    if (handshake.type() != bdecode_node::dict_t) return false;
    bdecode_node const m = handshake.dict_find_dict("m");
    if (!m) return false;
    std::int64_t const id = m.dict_find_int_value("ut_metadata", -1);
    if (id == -1) return false;
    // Only the low 8 bits are kept, and 0 means the extension is off, so an id of 256 turns it off
    // as well.
    m_peer_message_id = int(std::uint8_t(id));
    std::int64_t const size = handshake.dict_find_int_value("metadata_size", 0);
    if (size <= 0)
        m_connection.set_has_metadata(false);
    else
        m_plugin->set_size_from_handshake(int(std::min<std::int64_t>(size, INT_MAX)));
    request_next_piece();
    return true;
}

void ut_metadata_peer_plugin::request_next_piece()
{
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    // At most two requests are outstanding per peer; a data or reject message for one of them
    // frees its place.
    if (!t || m_connection.is_disconnecting() || t->valid_metadata() || m_peer_message_id == 0
        || m_outstanding_requests.size() >= 2)
        return;
    time_point const now = m_plugin->now();
    bool const has_metadata = m_connection.peer_has_metadata();
    // The waiting time set by a reject binds only peers not known to have the metadata.
    if (!has_metadata && m_next_request_allowed > now) return;
    int const piece = m_plugin->pick_piece_to_request(has_metadata, now);
    if (piece == -1) return;
    m_outstanding_requests.push_back(piece);
    send_metadata_message(metadata_request, piece);
}

bool ut_metadata_peer_plugin::on_extended(int length, int msg, std::span<char const> body)
{
    if (msg != extension_id::ut_metadata || m_peer_message_id == 0) return false;
    auto const invalid = [&] {
        m_connection.disconnect(errors::make_error_code(errors::invalid_metadata_message), operation_t::bittorrent,
                                disconnect_severity::peer_error);
        return true;
    };
    // Tested on the announced length, before the wait for the whole body, so an oversized message
    // is refused without being collected first.
    if (length > max_metadata_message_size)
    {
        m_connection.peer_log(incoming_message, peer_log_event::UT_METADATA, "packet too big %d", length);
        return invalid();
    }
    // The message is still arriving. It is ours, so the answer is true, but it is parsed only when
    // complete.
    if (int(body.size()) < length) return true;

    char const* error = nullptr;
    std::optional<metadata_message> const message = parse_metadata_message(body, error);
    if (!message)
    {
        m_connection.peer_log(incoming_message, peer_log_event::UT_METADATA, "%s", error);
        return invalid();
    }
    int const type = message->type;
    std::int32_t const piece = message->piece;
    m_connection.peer_log(incoming_message, peer_log_event::UT_METADATA, "type: %d piece: %d", type, piece);

    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t) return true;
    counters& stats = m_connection.stats_counters();
    switch (type)
    {
    case metadata_request: {
        int const pieces = num_metadata_pieces(m_plugin->metadata_size());
        if (!t->valid_metadata() || piece < 0 || piece >= pieces)
        {
            m_connection.peer_log(info, peer_log_event::UT_METADATA, "have: %d invalid piece %d metadata size: %d",
                                  t->valid_metadata() ? 1 : 0, piece, m_plugin->metadata_size());
            send_metadata_message(metadata_reject, piece);
            return true;
        }
        // With a full send buffer the request is queued for tick() to answer, or rejected once the
        // queue is full as well, so a peer that reads slowly cannot make memory grow without
        // bound.
        if (m_connection.send_buffer().size() > metadata_send_buffer_limit)
        {
            if (m_deferred_requests.size() >= max_deferred_requests)
                send_metadata_message(metadata_reject, piece);
            else
                m_deferred_requests.push_back(piece);
        }
        else
            send_metadata_message(metadata_data, piece);
        stats.inc_stats_counter(counters::num_incoming_metadata, 1);
        return true;
    }
    case metadata_data: {
        // Only pieces asked of this very peer are accepted; other data never reaches the shared
        // buffer.
        auto const it = std::find(m_outstanding_requests.begin(), m_outstanding_requests.end(), piece);
        if (it == m_outstanding_requests.end())
        {
            m_connection.peer_log(info, peer_log_event::UT_METADATA, "UNWANTED / TIMED OUT");
            return true;
        }
        // Erased before the next request is made, because the freed place counts towards the limit
        // of two.
        m_outstanding_requests.erase(it);
        m_plugin->store_metadata_piece(shared_from_this(), message->data, piece, message->total_size, m_plugin->now());
        request_next_piece();
        stats.inc_stats_counter(counters::num_incoming_metadata, 1);
        return true;
    }
    case metadata_reject: {
        // Taking the later time means a reject never shortens a longer wait already in force.
        m_next_request_allowed = std::max(m_next_request_allowed, m_plugin->now() + std::chrono::seconds(60));
        auto const it = std::find(m_outstanding_requests.begin(), m_outstanding_requests.end(), piece);
        if (it != m_outstanding_requests.end())
        {
            m_outstanding_requests.erase(it);
            stats.inc_stats_counter(counters::num_incoming_metadata, 1);
        }
        return true;
    }
    default: stats.inc_stats_counter(counters::num_incoming_metadata, 1); return true;
    }
}

void ut_metadata_peer_plugin::send_metadata_message(int type, int piece)
{
    m_connection.peer_log(outgoing_message, peer_log_event::UT_METADATA, "type: %d (%s) piece: %d", type,
                          metadata_message_name(type), piece);
    if (m_peer_message_id == 0) return;
    std::shared_ptr<torrent> const t = m_connection.associated_torrent().lock();
    if (!t) return;
    entry dict;
    dict["msg_type"] = type;
    dict["piece"] = piece;
    // Added to all message types once the metadata is known; a peer receiving data needs it to
    // size its buffer.
    if (t->valid_metadata()) dict["total_size"] = m_plugin->metadata_size();
    std::vector<char> header;
    bencode(header, dict);
    std::span<char const> const data =
        type == metadata_data ? m_plugin->metadata_piece(piece) : std::span<char const>();
    m_connection.send_extended(std::uint8_t(m_peer_message_id), header, data);
    m_connection.stats_counters().inc_stats_counter(counters::num_outgoing_metadata, 1);
}

void ut_metadata_peer_plugin::tick()
{
    // Tried on each tick, because an earlier attempt may have found nothing to request or been
    // held back, and no message need arrive to prompt another.
    request_next_piece();
    // The buffer is measured again after each answer, since sending adds to it. Requests are
    // answered in the order they came.
    while (!m_deferred_requests.empty() && m_connection.send_buffer().size() <= metadata_send_buffer_limit)
    {
        int const piece = m_deferred_requests.front();
        m_deferred_requests.erase(m_deferred_requests.begin());
        send_metadata_message(metadata_data, piece);
    }
}

} // namespace aux

std::shared_ptr<torrent_plugin> create_ut_metadata_plugin(torrent_handle const& th, client_data_t)
{
    std::shared_ptr<aux::torrent> const t = th.lock_torrent();
    if (!t) return nullptr;
    // The private flag is part of the metadata, so it can only be tested when that is known; a
    // torrent with just an info-hash gets the plugin.
    if (t->valid_metadata() && t->torrent_file().priv()) return nullptr;
    return std::make_shared<aux::ut_metadata_plugin>(t);
}

} // namespace quillon
