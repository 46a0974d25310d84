// Framing of the BitTorrent byte stream: units that arrive whole are read in place, the others
// are gathered in one reused buffer.
#include "quillon/aux/bt_wire_reader.hpp"

#include <algorithm>
#include <cstring>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/bt_message.hpp"

namespace quillon::aux {

namespace {

// Cuts an incoming byte stream into handshake fields, length prefixes and message bodies, and
// reports each to a handler. feed loops over step, which uses step_fixed for units whose size
// follows from the state and step_packet for a message body; both return how many bytes they took.
// The state goes from protocol to info_hash, peer_id and packet_size, then swings between
// packet_size and packet until a handler returns false or bad input sets stopped. m_received
// counts the bytes of the current unit already gathered in m_buffer; while it is zero, a unit that
// is wholly present is read from the caller's bytes without copying.
constexpr int length_field_size = 4;

// Index and begin follow the id.
peer_request read_piece_header(char const* packet, int packet_size) noexcept
{
    peer_request r;
    r.piece = piece_index_t(static_cast<std::int32_t>(read_u32(packet + 1)));
    r.start = static_cast<std::int32_t>(read_u32(packet + 5));
    // The data length is not a field of its own: it is whatever the packet holds beyond the
    // header, so packet_size must be at least piece_header_size or it comes out negative.
    r.length = packet_size - piece_header_size;
    return r;
}

int fixed_unit_size(bt_wire_reader::state_t state) noexcept
{
    switch (state)
    {
    case bt_wire_reader::state_t::protocol: return static_cast<int>(protocol_header.size());
    case bt_wire_reader::state_t::info_hash: return reserved_and_info_hash_size;
    case bt_wire_reader::state_t::peer_id: return static_cast<int>(sha1_hash::size());
    // The packet_size state ends up here.
    default: return length_field_size;
    }
}

} // namespace

void bt_wire_reader::restart_handshake() noexcept
{
    // This also leaves the stopped state. m_buffer may keep old bytes, because step_fixed cuts it
    // to m_received before adding to it.
    m_state = state_t::protocol;
    m_received = 0;
}

int bt_wire_reader::bytes_wanted() const noexcept
{
    int const unit = m_state == state_t::packet ? m_packet_size : fixed_unit_size(m_state);
    // After a stop in the middle of a message, m_received can exceed the four bytes assumed for
    // that state, so the difference may be negative; the floor keeps the answer at one or more.
    return std::max(unit - m_received, 1);
}

bool bt_wire_reader::piece_header(peer_request& r) const noexcept
{
    // m_message_id is still that of the previous message until the first byte of a new one
    // arrives; the test on m_received keeps such a stale id from counting.
    if (m_state != state_t::packet || m_message_id != static_cast<std::uint8_t>(bt_message_id::piece)
        || m_received < piece_header_size || m_packet_size < piece_header_size)
        return false;
    r = read_piece_header(m_buffer.data(), m_packet_size);
    return true;
}

void bt_wire_reader::feed(std::span<char const> bytes)
{
    int payload = 0;
    std::size_t at = 0;
    while (at < bytes.size() && m_state != state_t::stopped) at += step(bytes.subspan(at), payload);
    // Whatever is not piece data counts as protocol overhead, including bytes left unread because
    // the reader stopped.
    m_handler.on_received_bytes(payload, static_cast<int>(bytes.size()) - payload);
}

std::size_t bt_wire_reader::step(std::span<char const> bytes, int& payload)
{
    if (m_state == state_t::packet) return step_packet(bytes, payload);
    return step_fixed(bytes);
}

std::size_t bt_wire_reader::step_fixed(std::span<char const> bytes)
{
    int const need = fixed_unit_size(m_state);
    std::span<char const> unit;
    std::size_t taken = 0;
    if (m_received == 0 && bytes.size() >= std::size_t(need))
    {
        unit = bytes.first(std::size_t(need));
        taken = std::size_t(need);
    }
    else
    {
        taken = std::min(bytes.size(), std::size_t(need - m_received));
        // The buffer may still hold the previous unit, so it is cut to what belongs to this one,
        // which is nothing when m_received is zero.
        m_buffer.resize(std::size_t(m_received));
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(taken));
        m_received += static_cast<int>(taken);
        if (m_received < need) return taken;
        unit = std::span<char const>(m_buffer.data(), std::size_t(need));
    }
    // Cleared before the handler runs, so the next unit starts from zero; unit stays readable
    // because m_buffer itself is not touched.
    m_received = 0;

    if (m_state == state_t::protocol && !std::equal(unit.begin(), unit.end(), protocol_header.begin()))
    {
        // Whatever this is, its handler gets it from its first byte on, in one piece.
        std::vector<char> all(unit.begin(), unit.end());
        all.insert(all.end(), bytes.begin() + std::ptrdiff_t(taken), bytes.end());
        m_state = state_t::stopped;
        m_handler.on_unrecognized_protocol(all);
        // All bytes count as taken, since the handler has just received them.
        return bytes.size();
    }
    if (!handle_fixed(unit)) m_state = state_t::stopped;
    return taken;
}

bool bt_wire_reader::handle_fixed(std::span<char const> unit)
{
    switch (m_state)
    {
    // The state advances before each handler call, so a state set from inside the handler is not
    // overwritten on return.
    case state_t::protocol: m_state = state_t::info_hash; return m_handler.on_protocol();
    case state_t::info_hash: {
        reserved_bits reserved;
        std::memcpy(reserved.data(), unit.data(), reserved.size());
        m_state = state_t::peer_id;
        return m_handler.on_info_hash(reserved, sha1_hash(unit.data() + reserved.size()));
    }
    case state_t::peer_id: m_state = state_t::packet_size; return m_handler.on_peer_id(sha1_hash(unit.data()));
    default: break;
    }

    std::uint32_t const length = read_u32(unit.data());
    if (length == 0) return m_handler.on_keepalive();
    // Compared while still unsigned: a length of 2^31 or more would turn negative as an int and
    // slip under the limit.
    if (length > std::uint32_t(max_packet_size))
    {
        m_state = state_t::stopped;
        m_handler.on_error(errors::make_error_code(errors::packet_too_large));
        return false;
    }
    // The length is at least 1 here, so step_packet can count on an id byte.
    m_state = state_t::packet;
    m_packet_size = static_cast<int>(length);
    return true;
}

std::size_t bt_wire_reader::step_packet(std::span<char const> bytes, int& payload)
{
    if (m_received == 0)
    {
        // feed never passes an empty span, so the first byte exists. This block runs once per
        // message, as m_received is above zero on later calls.
        m_message_id = static_cast<std::uint8_t>(bytes[0]);
        if (!m_handler.on_message_start(m_message_id, m_packet_size, bytes.size() >= std::size_t(m_packet_size)))
        {
            m_state = state_t::stopped;
            return 1;
        }
    }
    // A PIECE shorter than its header is not treated as one, which keeps read_piece_header from
    // reading past its end.
    bool const is_piece =
        m_message_id == static_cast<std::uint8_t>(bt_message_id::piece) && m_packet_size >= piece_header_size;

    if (m_received == 0 && bytes.size() >= std::size_t(m_packet_size))
    {
        // The whole message is here: read it where it lies.
        std::span<char const> const packet = bytes.first(std::size_t(m_packet_size));
        if (is_piece)
        {
            peer_request const r = read_piece_header(packet.data(), m_packet_size);
            // Counted before the handlers are asked, so refused data still shows up as payload.
            payload += r.length;
            if (!m_handler.on_piece_start(r) || (r.length > 0 && !m_handler.on_piece_data(r.length)))
            {
                m_state = state_t::stopped;
                return packet.size();
            }
        }
        if (!complete_packet(packet)) m_state = state_t::stopped;
        return packet.size();
    }

    // The old count tells whether this call is the one that completes the header, so
    // on_piece_start fires just once per message.
    int const before = m_received;
    std::size_t const taken = std::min(bytes.size(), std::size_t(m_packet_size - m_received));
    if (m_received == 0) m_buffer.clear();
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + std::ptrdiff_t(taken));
    m_received += static_cast<int>(taken);

    if (is_piece && m_received >= piece_header_size)
    {
        if (before < piece_header_size && !m_handler.on_piece_start(read_piece_header(m_buffer.data(), m_packet_size)))
        {
            m_state = state_t::stopped;
            return taken;
        }
        // Only data bytes new in this call are reported. With a 9-byte header, going from 5 to 109
        // received bytes gives 100, and from 109 to 209 gives another 100.
        int const data = m_received - std::max(before, piece_header_size);
        payload += data;
        if (data > 0 && !m_handler.on_piece_data(data))
        {
            m_state = state_t::stopped;
            return taken;
        }
    }
    // An unfinished message other than a PIECE hands over its whole body so far, not just the new
    // bytes; the id is left out, so the span is empty when only the id has come.
    if (m_received == m_packet_size)
    {
        if (!complete_packet(std::span<char const>(m_buffer.data(), m_buffer.size()))) m_state = state_t::stopped;
    }
    else if (!is_piece
             && !m_handler.on_message_part(m_message_id, m_packet_size,
                                           std::span<char const>(m_buffer.data() + 1, m_buffer.size() - 1)))
    {
        m_state = state_t::stopped;
    }
    return taken;
}

bool bt_wire_reader::complete_packet(std::span<char const> packet)
{
    // State and count are reset before the handler is called, so the reader is already set for the
    // next length field. packet may lie in m_buffer, which the reset leaves alone.
    m_state = state_t::packet_size;
    m_received = 0;
    if (m_message_id != static_cast<std::uint8_t>(bt_message_id::piece))
        return m_handler.on_message(m_message_id, packet.subspan(1));
    // A PIECE too short for its header carries nothing.
    if (packet.size() < std::size_t(piece_header_size)) return true;
    return m_handler.on_piece(read_piece_header(packet.data(), static_cast<int>(packet.size())),
                              packet.subspan(piece_header_size));
}

} // namespace quillon::aux
