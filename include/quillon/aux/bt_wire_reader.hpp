// The receiving side of the BitTorrent wire protocol as a state machine fed bytes: the plain
// handshake, then length-prefixed messages. It frames and decodes; what a message means is its
// handler's business. Bytes arriving one at a time or in one read lead to the same calls.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/aux/bt_handshake.hpp"
#include "quillon/error_code.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// Every call but the byte count returns false to stop reading: the reader then ignores the rest
// of the bytes, now and later.
class bt_wire_handler
{
public:
    // The bytes of one feed: PIECE block bytes are payload, every other byte protocol. Called once
    // at the end of every feed, stopped or not.
    virtual void on_received_bytes(int payload, int protocol) = 0;

    // The first 20 bytes were the plain protocol header.
    virtual bool on_protocol() = 0;
    // They were not: `bytes` holds everything from the start of the header to the end of this feed
    // (the start of an encryption handshake, perhaps). The reader stops.
    virtual void on_unrecognized_protocol(std::span<char const> bytes) = 0;
    virtual bool on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash) = 0;
    virtual bool on_peer_id(sha1_hash const& peer_id) = 0;

    virtual bool on_keepalive() = 0;
    // The id of a message has arrived; `packet_size` counts the id and the body, and `whole` says
    // that every byte of it came in this feed.
    virtual bool on_message_start(std::uint8_t id, int packet_size, bool whole) = 0;
    // Bytes of a message other than PIECE came without completing it: `body` is what follows the id
    // so far. Once for each feed that brought some.
    virtual bool on_message_part(std::uint8_t id, int packet_size, std::span<char const> body) = 0;
    // A complete message, PIECE aside; `body` follows the id.
    virtual bool on_message(std::uint8_t id, std::span<char const> body) = 0;
    // A PIECE of at least the 9 header bytes: its header once, then each chunk of its block as it
    // arrives, then the whole block.
    virtual bool on_piece_start(peer_request const& r) = 0;
    virtual bool on_piece_data(int bytes) = 0;
    virtual bool on_piece(peer_request const& r, std::span<char const> block) = 0;
    // A length field above max_packet_size. The reader stops.
    virtual void on_error(error_code const& ec) = 0;

protected:
    ~bt_wire_handler() = default;
};

class bt_wire_reader
{
public:
    enum class state_t : std::uint8_t
    {
        protocol,
        info_hash,
        peer_id,
        packet_size,
        packet,
        stopped,
    };

    explicit bt_wire_reader(bt_wire_handler& handler) noexcept : m_handler(handler) {}

    void feed(std::span<char const> bytes);

    // Starts over at the protocol header, as after an encryption handshake.
    void restart_handshake() noexcept;

    state_t state() const noexcept { return m_state; }
    bool in_handshake() const noexcept { return m_state < state_t::packet_size; }
    // The bytes that complete the unit being read (at least 1): a receive buffer's next packet size.
    int bytes_wanted() const noexcept;

    // The message being received: its id once that arrived, its size and the bytes present so far.
    std::uint8_t message_id() const noexcept { return m_message_id; }
    int packet_size() const noexcept { return m_packet_size; }
    int packet_received() const noexcept { return m_received; }
    // While a PIECE is buffered: its header, when complete.
    bool piece_header(peer_request& r) const noexcept;

private:
    // Consumes a prefix of `bytes` (at least one byte) and returns its length.
    std::size_t step(std::span<char const> bytes, int& payload);
    std::size_t step_fixed(std::span<char const> bytes);
    std::size_t step_packet(std::span<char const> bytes, int& payload);
    bool handle_fixed(std::span<char const> unit);
    bool complete_packet(std::span<char const> packet);

    bt_wire_handler& m_handler;
    // A unit (handshake part, length field, message) that arrived in pieces; a unit that arrives
    // whole is read in place.
    std::vector<char> m_buffer;
    state_t m_state = state_t::protocol;
    std::uint8_t m_message_id = 0;
    int m_packet_size = 0;
    // Bytes of the current unit present, in m_buffer unless the unit came whole.
    int m_received = 0;
};

} // namespace quillon::aux
