// Feeds a peer's byte stream through the wire reader and the message dispatch, in chunks of a size
// byte 0 picks, optionally after a genuine handshake so that mutations reach the messages; metadata
// may arrive midway. Checks the accounting and that every view handed on stays inside its message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quillon/aux/bt_message_dispatch.hpp"
#include "quillon/aux/bt_wire_reader.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

// Touches every byte, so that ASan sees a view past its buffer.
unsigned touch(char const* p, std::size_t n)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(p[i]);
    return sum;
}

struct checker final : bt_message_sink
{
    std::int64_t accounted = 0;
    bool disconnecting = false;
    bool metadata = false;
    int pieces = 37;
    int block = 16384;
    peer_request receiving{};
    unsigned sum = 0;

    void received_bytes(int payload, int protocol) override
    {
        if (payload < 0 || protocol < 0) std::abort();
        accounted += payload + protocol;
    }
    void disconnect(error_code const& ec, operation_t, disconnect_severity_t) override
    {
        if (!ec) std::abort();
        disconnecting = true;
    }
    bool is_disconnecting() const override { return disconnecting; }
    void count_incoming(int counter) override
    {
        if (counter < 0) std::abort();
    }
    bool has_torrent() const override { return true; }
    bool has_metadata() const override { return metadata; }
    int num_pieces() const override { return pieces; }
    int block_size() const override { return block; }
    bool on_protocol() override { return true; }
    void on_unrecognized_protocol(std::span<char const> bytes) override
    {
        if (bytes.size() < 20) std::abort();
        sum += touch(bytes.data(), bytes.size());
    }
    bool on_info_hash(reserved_bits const&, sha1_hash const&) override { return true; }
    bool on_peer_id(sha1_hash const&) override { return true; }
    void incoming_keepalive() override {}
    void incoming_choke() override {}
    void reject_outstanding_requests() override {}
    void incoming_unchoke() override {}
    void send_allowed_set() override {}
    void incoming_interested() override {}
    void incoming_not_interested() override {}
    void incoming_have(piece_index_t) override
    {
        // Metadata arrives with a HAVE, between messages.
        metadata = true;
    }
    void incoming_bitfield(typed_bitfield<piece_index_t> const& bits) override
    {
        // With metadata, only a bitfield of one bit per piece gets here: the message layer closes
        // the connection on any other length.
        if (metadata && (bits.size() != pieces || bits.num_bytes() != (pieces + 7) / 8)) std::abort();
        sum += touch(bits.data(), std::size_t(bits.num_bytes()));
    }
    void incoming_request(peer_request const&) override {}
    void start_receive_piece(peer_request const& r) override
    {
        if (r.length < 0 || r.length > block) std::abort();
        receiving = r;
    }
    void incoming_piece_fragment(int bytes) override
    {
        if (bytes <= 0 || bytes > block) std::abort();
    }
    void incoming_piece(peer_request const& r, char const* data) override
    {
        if (!(r == receiving)) std::abort();
        sum += touch(data, std::size_t(r.length));
    }
    void incoming_cancel(peer_request const&) override {}
    void incoming_dht_port(int port) override
    {
        if (port < 0 || port > 65535) std::abort();
    }
    void dht_port_supported() override {}
    void incoming_suggest(piece_index_t) override {}
    void incoming_have_all() override {}
    void incoming_have_none() override {}
    void incoming_reject_request(peer_request const&) override {}
    void incoming_allowed_fast(piece_index_t) override {}
    void on_extended(std::span<char const> body, int size) override
    {
        // Parts grow up to the whole body, which holds at least the extended id.
        if (size < 1 || body.size() > std::size_t(size)) std::abort();
        sum += touch(body.data(), body.size());
    }
    bool on_hash_message_start(std::uint8_t, int packet_size) override
    {
        if (packet_size < 1) std::abort();
        return true;
    }
    void on_hash_message(std::uint8_t, std::span<char const> body) override { sum += touch(body.data(), body.size()); }
    bool on_unknown_message(int packet_size, std::uint8_t, std::span<char const> body) override
    {
        // Its body so far, up to the whole of it.
        if (body.size() + 1 > std::size_t(packet_size)) std::abort();
        sum += touch(body.data(), body.size());
        // A plugin takes every other one.
        return (packet_size & 1) != 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t const chunk = std::size_t(data[0] & 0x7f) + 1;
    bool const with_handshake = (data[0] & 0x80) != 0;
    std::string stream;
    if (with_handshake)
        stream = std::string("\x13"
                             "BitTorrent protocol",
                             20)
                 + std::string(7, '\0') + "\x05" + std::string(40, 'p');
    stream.append(reinterpret_cast<char const*>(data) + 1, size - 1);

    checker c;
    bt_message_dispatch dispatch(c);
    bt_wire_reader reader(dispatch);
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        reader.feed(std::span<char const>(stream.data() + at, std::min(chunk, stream.size() - at)));
    if (c.accounted != static_cast<std::int64_t>(stream.size())) std::abort();
    return 0;
}
