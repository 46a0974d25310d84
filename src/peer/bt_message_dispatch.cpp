// Checking, decoding and dispatching each wire message as it arrives.
#include "quillon/aux/bt_message_dispatch.hpp"

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/bt_handshake.hpp"
#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/counters.hpp"

namespace quillon::aux {

namespace {

// Reads 12 bytes without looking at body's size. REQUEST, CANCEL and REJECT reach it only after
// on_message_start() has held them to 13 bytes, which is the id plus these three big-endian
// fields.
peer_request read_request(std::span<char const> body) noexcept
{
    return {piece_index_t(read_i32(body.data())), read_i32(body.data() + 4), read_i32(body.data() + 8)};
}

// With metadata a BITFIELD holds one bit per piece; before it, any length is taken.
bool bitfield_of_invalid_size(bt_message_sink const& sink, int packet_size)
{
    // packet_size includes the id byte. A caller that holds only the body has to add 1, as
    // on_message() does.
    return sink.has_metadata() && packet_size != bitfield_message_size(sink.num_pieces());
}

} // namespace

void bt_message_dispatch::on_received_bytes(int payload, int protocol) { m_sink.received_bytes(payload, protocol); }

// The sink can end the connection from inside a callback, so going_on() is asked after the call.
// The handlers below follow the same pattern, and false means that no more input is to be handled.
bool bt_message_dispatch::on_protocol() { return m_sink.on_protocol() && going_on(); }

void bt_message_dispatch::on_unrecognized_protocol(std::span<char const> bytes)
{
    m_sink.on_unrecognized_protocol(bytes);
}

bool bt_message_dispatch::on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash)
{
    // The peer's abilities are stored before the sink is called, so they are in place for whatever
    // the sink does next. They decide later whether fast-extension messages are accepted, what a
    // choke means and whether an EXTENDED handshake is written.
    peer_capabilities const c = read_capabilities(reserved);
    m_supports_extensions = c.extensions;
    m_supports_dht_port = c.dht;
    m_supports_fast = c.fast;
    return m_sink.on_info_hash(reserved, info_hash) && going_on();
}

bool bt_message_dispatch::on_peer_id(sha1_hash const& peer_id) { return m_sink.on_peer_id(peer_id) && going_on(); }

bool bt_message_dispatch::on_keepalive()
{
    m_sink.incoming_keepalive();
    return going_on();
}

// Closes the connection as the peer's fault. It returns false in every case, so a handler can end
// with "return violation(...)".
bool bt_message_dispatch::violation(error_code const& ec)
{
    m_sink.disconnect(ec, operation_t::bittorrent, disconnect_severity::peer_error);
    return false;
}

// Needs just the id and the length field, so a bad message can be refused before its body arrives.
// The table's rule comes first, then the limits that depend on the torrent or on a minimum size.
error_code bt_message_dispatch::length_error(bt_message_info const& message, int packet_size) const
{
    if (error_code const ec = check_message_length(message, packet_size, m_supports_fast)) return ec;
    switch (message.id)
    {
    case bt_message_id::bitfield:
        // Refused here, before any plugin or handler sees it.
        if (bitfield_of_invalid_size(m_sink, packet_size))
            return errors::make_error_code(errors::invalid_bitfield_size);
        break;
    // What remains after the header is the block itself. With 16 KiB blocks and 9 bytes for id,
    // piece and start, a packet of 16393 bytes passes and one of 16394 does not.
    case bt_message_id::piece:
        // A block larger than any we ask for is refused before it is buffered.
        if (packet_size - piece_header_size > m_sink.block_size())
            return errors::make_error_code(errors::packet_too_large);
        break;
    case bt_message_id::extended:
        // An EXTENDED body starts with a byte that names the extension message, so the shortest
        // valid packet is the id plus that byte.
        if (packet_size < 2) return errors::make_error_code(errors::invalid_extended);
        break;
    default: break;
    }
    return {};
}

bool bt_message_dispatch::on_message_start(std::uint8_t id, int packet_size, bool whole)
{
    // The torrent can go away between two messages. This comes before the lookup because the later
    // checks ask the sink about pieces and block size. The peer did nothing wrong, hence failure
    // and not peer_error.
    if (!m_sink.has_torrent())
    {
        m_sink.disconnect(errors::make_error_code(errors::torrent_removed), operation_t::bittorrent,
                          disconnect_severity::failure);
        return false;
    }
    bt_message_info const* message = find_bt_message(id);
    // Unknown ids may belong to a plugin, which needs the whole body.
    if (message == nullptr) return true;

    if (accept_message_start(*message, packet_size)) return going_on();
    // A known message counts once all of it came, refused or not.
    if (whole) m_sink.count_incoming(message->incoming_counter);
    // If the refused message had not fully arrived, it is left out of the counters altogether.
    return false;
}

// The length check must stay first. Hash messages pass it with any size, so the sink gets the id
// and packet size here and can refuse them before the body is collected.
bool bt_message_dispatch::accept_message_start(bt_message_info const& message, int packet_size)
{
    if (error_code const ec = length_error(message, packet_size)) return violation(ec);
    switch (message.id)
    {
    case bt_message_id::hash_request:
    case bt_message_id::hashes:
    case bt_message_id::hash_reject:
        return m_sink.on_hash_message_start(static_cast<std::uint8_t>(message.id), packet_size);
    default: return true;
    }
}

// Reached both for a partial and for a complete body. If the sink does not claim the message, the
// connection is closed with invalid_message.
bool bt_message_dispatch::unknown_message(int packet_size, std::uint8_t id, std::span<char const> body)
{
    if (m_sink.on_unknown_message(packet_size, id, body)) return going_on();
    return violation(errors::make_error_code(errors::invalid_message));
}

bool bt_message_dispatch::on_message_part(std::uint8_t id, int packet_size, std::span<char const> body)
{
    // Plugins see their messages grow; the other messages are handled once complete.
    bt_message_info const* message = find_bt_message(id);
    if (message == nullptr) return unknown_message(packet_size, id, body);
    // The second argument is the size of the finished body without the id, so the sink can tell
    // how much is still to come. For a packet of 101 bytes with 40 body bytes here, it gets those
    // 40 bytes and 100. on_message() passes equal sizes, which marks the end.
    if (message->id == bt_message_id::extended) m_sink.on_extended(body, packet_size - 1);
    return going_on();
}

// Runs on a complete body. The fixed-size reads below rely on on_message_start() having checked
// the length, so they do not test it again.
bool bt_message_dispatch::on_message(std::uint8_t id, std::span<char const> body)
{
    bt_message_info const* message = find_bt_message(id);
    if (message == nullptr) return unknown_message(static_cast<int>(body.size()) + 1, id, body);

    switch (message->id)
    {
    case bt_message_id::choke:
        m_sink.incoming_choke();
        // Without the fast extension a choke drops every request we sent.
        if (going_on() && !m_supports_fast) m_sink.reject_outstanding_requests();
        break;
    case bt_message_id::unchoke: m_sink.incoming_unchoke(); break;
    case bt_message_id::interested:
        // The allowed set goes out once per connection, at the first INTERESTED, and just to peers
        // with the fast extension. The flag is set before the call, so a repeated INTERESTED does
        // not send it again.
        if (m_supports_fast && !m_sent_allowed_fast)
        {
            m_sent_allowed_fast = true;
            m_sink.send_allowed_set();
        }
        if (going_on()) m_sink.incoming_interested();
        break;
    case bt_message_id::not_interested: m_sink.incoming_not_interested(); break;
    case bt_message_id::have: m_sink.incoming_have(piece_index_t(read_i32(body.data()))); break;
    case bt_message_id::bitfield: {
        // Metadata may have arrived on another connection while this message did.
        if (bitfield_of_invalid_size(m_sink, static_cast<int>(body.size()) + 1))
        {
            // The result of violation() is dropped on purpose: leaving the switch still counts the
            // message, and going_on() at the end reports the closed connection.
            violation(errors::make_error_code(errors::invalid_bitfield_size));
            break;
        }
        // Before metadata the piece count is unknown, so each received bit is kept: 3 bytes give
        // 24 bits. With metadata for 20 pieces the same 3 bytes give 20.
        int const bits = m_sink.has_metadata() ? m_sink.num_pieces() : static_cast<int>(body.size()) * 8;
        // The bitfield keeps only `bits` bits: spare bits the peer set are dropped.
        m_sink.incoming_bitfield(typed_bitfield<piece_index_t>(body.data(), bits));
        break;
    }
    case bt_message_id::request: m_sink.incoming_request(read_request(body)); break;
    case bt_message_id::cancel: m_sink.incoming_cancel(read_request(body)); break;
    case bt_message_id::dht_port:
        m_sink.incoming_dht_port(read_u16(body.data()));
        // A DHT_PORT message shows support that the handshake bits did not announce. Setting the
        // flag keeps dht_port_supported() to one call per connection.
        if (going_on() && !m_supports_dht_port)
        {
            m_supports_dht_port = true;
            m_sink.dht_port_supported();
        }
        break;
    case bt_message_id::suggest_piece: m_sink.incoming_suggest(piece_index_t(read_i32(body.data()))); break;
    case bt_message_id::have_all: m_sink.incoming_have_all(); break;
    case bt_message_id::have_none: m_sink.incoming_have_none(); break;
    case bt_message_id::reject_request: m_sink.incoming_reject_request(read_request(body)); break;
    case bt_message_id::allowed_fast: m_sink.incoming_allowed_fast(piece_index_t(read_i32(body.data()))); break;
    case bt_message_id::extended: m_sink.on_extended(body, static_cast<int>(body.size())); break;
    case bt_message_id::hash_request:
    case bt_message_id::hashes:
    case bt_message_id::hash_reject: m_sink.on_hash_message(id, body); break;
    // Blocks come through on_piece_start(), on_piece_data() and on_piece(), which also counts
    // them.
    case bt_message_id::piece: break;
    }
    // Counting comes after the handler and does not depend on going_on(), so a message that made
    // us disconnect is still counted.
    m_sink.count_incoming(message->incoming_counter);
    if ((message->id == bt_message_id::have || message->id == bt_message_id::have_all) && going_on())
        m_sink.piece_news_received();
    return going_on();
}

bool bt_message_dispatch::on_piece_start(peer_request const& r)
{
    m_sink.start_receive_piece(r);
    return going_on();
}

bool bt_message_dispatch::on_piece_data(int bytes)
{
    m_sink.incoming_piece_fragment(bytes);
    return going_on();
}

// The sink gets a bare pointer, so block has to hold r.length bytes. The block is counted even if
// handling it closed the connection, but the news about pieces is passed on only while it is open.
bool bt_message_dispatch::on_piece(peer_request const& r, std::span<char const> block)
{
    m_sink.incoming_piece(r, block.data());
    m_sink.count_incoming(counters::num_incoming_piece);
    if (going_on()) m_sink.piece_news_received();
    return going_on();
}

void bt_message_dispatch::on_error(error_code const& ec) { violation(ec); }

} // namespace quillon::aux
