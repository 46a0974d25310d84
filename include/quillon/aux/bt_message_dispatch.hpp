// What each wire message does on arrival, before its meaning: the length rules with their errors,
// the fast-extension requirement, payload decoding, the incoming counters and the handler called.
// Fed by the wire reader; answers through a narrow sink, so that it is tested without sockets.
#pragma once

#include <cstdint>
#include <span>

#include "quillon/aux/bt_wire_reader.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

struct bt_message_info;

// The connection as the message layer sees it.
class bt_message_sink
{
public:
    virtual void received_bytes(int payload, int protocol) = 0;
    virtual void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) = 0;
    virtual bool is_disconnecting() const = 0;
    virtual void count_incoming(int counter) = 0;

    // The torrent: messages need one; its metadata fixes the bitfield's size.
    virtual bool has_torrent() const = 0;
    virtual bool has_metadata() const = 0;
    virtual int num_pieces() const = 0;
    virtual int block_size() const = 0;

    // The handshake, in order; see bt_wire_handler. False stops reading.
    virtual bool on_protocol() = 0;
    virtual void on_unrecognized_protocol(std::span<char const> bytes) = 0;
    virtual bool on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash) = 0;
    virtual bool on_peer_id(sha1_hash const& peer_id) = 0;

    virtual void incoming_keepalive() = 0;
    virtual void incoming_choke() = 0;
    // After a CHOKE from a peer without the fast extension: every outstanding request is lost.
    virtual void reject_outstanding_requests() = 0;
    virtual void incoming_unchoke() = 0;
    // The first INTERESTED of a fast-extension peer: it gets our allowed-fast set first.
    virtual void send_allowed_set() = 0;
    virtual void incoming_interested() = 0;
    virtual void incoming_not_interested() = 0;
    virtual void incoming_have(piece_index_t piece) = 0;
    virtual void incoming_bitfield(typed_bitfield<piece_index_t> const& bits) = 0;
    virtual void incoming_request(peer_request const& r) = 0;
    virtual void start_receive_piece(peer_request const& r) = 0;
    virtual void incoming_piece_fragment(int bytes) = 0;
    virtual void incoming_piece(peer_request const& r, char const* data) = 0;
    virtual void incoming_cancel(peer_request const& r) = 0;
    virtual void incoming_dht_port(int port) = 0;
    // The peer's first DHT port message told us it runs a DHT.
    virtual void dht_port_supported() = 0;
    virtual void incoming_suggest(piece_index_t piece) = 0;
    virtual void incoming_have_all() = 0;
    virtual void incoming_have_none() = 0;
    virtual void incoming_reject_request(peer_request const& r) = 0;
    virtual void incoming_allowed_fast(piece_index_t piece) = 0;
    // An extended message: its body so far (the extended id first) and the whole body's size.
    // Called as its bytes arrive, the last time when it is complete.
    virtual void on_extended(std::span<char const> body, int body_size) = 0;
    // HASH_REQUEST, HASHES, HASH_REJECT: announced by their length (with the id) as soon as it is
    // known, so that a wrong one is refused before its body is buffered (false); then handed over
    // whole.
    virtual bool on_hash_message_start(std::uint8_t id, int packet_size) = 0;
    virtual void on_hash_message(std::uint8_t id, std::span<char const> body) = 0;
    // After a HAVE, a HAVE_ALL or a whole PIECE: the peer may now hold hashes we want.
    virtual void piece_news_received() {}
    // An id without a meaning of its own, with its body so far, as its bytes arrive: true when a
    // plugin took it.
    virtual bool on_unknown_message(int packet_size, std::uint8_t id, std::span<char const> body) = 0;

protected:
    ~bt_message_sink() = default;
};

class bt_message_dispatch final : public bt_wire_handler
{
public:
    explicit bt_message_dispatch(bt_message_sink& sink) noexcept : m_sink(sink) {}

    // The peer's reserved bits, once its handshake named them, and what its messages told since.
    bool supports_extensions() const noexcept { return m_supports_extensions; }
    bool supports_dht_port() const noexcept { return m_supports_dht_port; }
    bool supports_fast() const noexcept { return m_supports_fast; }
    bool sent_allowed_fast() const noexcept { return m_sent_allowed_fast; }

    void on_received_bytes(int payload, int protocol) override;
    bool on_protocol() override;
    void on_unrecognized_protocol(std::span<char const> bytes) override;
    bool on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash) override;
    bool on_peer_id(sha1_hash const& peer_id) override;
    bool on_keepalive() override;
    bool on_message_start(std::uint8_t id, int packet_size, bool whole) override;
    bool on_message_part(std::uint8_t id, int packet_size, std::span<char const> body) override;
    bool on_message(std::uint8_t id, std::span<char const> body) override;
    bool on_piece_start(peer_request const& r) override;
    bool on_piece_data(int bytes) override;
    bool on_piece(peer_request const& r, std::span<char const> block) override;
    void on_error(error_code const& ec) override;

private:
    // Closes the connection as a peer error; false, to stop reading.
    bool violation(error_code const& ec);
    // Why a message of this length is refused as its id arrives, if it is.
    error_code length_error(bt_message_info const& message, int packet_size) const;
    // False when the message is refused (and the connection closed) as its id arrives: for its
    // length, or, a hash message, by the connection.
    bool accept_message_start(bt_message_info const& message, int packet_size);
    bool going_on() const { return !m_sink.is_disconnecting(); }
    // A plugin must take a message of an unknown id from its first bytes on, or it closes.
    bool unknown_message(int packet_size, std::uint8_t id, std::span<char const> body);

    bt_message_sink& m_sink;
    bool m_supports_extensions = false;
    bool m_supports_dht_port = false;
    bool m_supports_fast = false;
    bool m_sent_allowed_fast = false;
};

} // namespace quillon::aux
