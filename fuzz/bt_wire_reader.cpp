// Feeds the wire reader a peer's byte stream in chunks of a size byte 0 picks, optionally after a
// genuine handshake so that mutations reach the messages; checks its accounting and its views.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/bt_wire_reader.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

struct checker final : bt_wire_handler
{
    std::int64_t accounted = 0;
    std::int64_t piece_data = 0;
    std::int64_t pieces_payload = 0;
    int block_size = 16384;

    void on_received_bytes(int payload, int protocol) override
    {
        if (payload < 0 || protocol < 0) std::abort();
        accounted += payload + protocol;
    }
    bool on_protocol() override { return true; }
    void on_unrecognized_protocol(std::span<char const> bytes) override
    {
        if (bytes.size() < 20) std::abort();
    }
    bool on_info_hash(reserved_bits const&, sha1_hash const&) override { return true; }
    bool on_peer_id(sha1_hash const&) override { return true; }
    bool on_keepalive() override { return true; }
    bool on_message_start(std::uint8_t id, int size) override
    {
        if (size < 1 || size > max_packet_size) std::abort();
        // The connection refuses blocks larger than its block size before they arrive.
        return id != 7 || size - piece_header_size <= block_size;
    }
    bool on_message(std::uint8_t, std::span<char const> body) override
    {
        // Touch every byte, so that ASan sees a view past its buffer.
        unsigned sum = 0;
        for (char c : body) sum += static_cast<unsigned char>(c);
        return sum != 0xffffffffu;
    }
    bool on_piece_start(peer_request const& r) override
    {
        if (r.length < 0 || r.length > block_size) std::abort();
        return true;
    }
    bool on_piece_data(int bytes) override
    {
        if (bytes <= 0) std::abort();
        piece_data += bytes;
        return true;
    }
    bool on_piece(peer_request const& r, std::span<char const> block) override
    {
        if (std::size_t(r.length) != block.size()) std::abort();
        unsigned sum = 0;
        for (char c : block) sum += static_cast<unsigned char>(c);
        pieces_payload += static_cast<std::int64_t>(block.size());
        return sum != 0xffffffffu;
    }
    void on_error(error_code const& ec) override
    {
        if (!ec) std::abort();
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
                 + std::string(28, '\0') + std::string(20, 'p');
    stream.append(reinterpret_cast<char const*>(data) + 1, size - 1);

    checker c;
    bt_wire_reader reader(c);
    for (std::size_t at = 0; at < stream.size(); at += chunk)
        reader.feed(std::span<char const>(stream.data() + at, std::min(chunk, stream.size() - at)));
    if (c.accounted != static_cast<std::int64_t>(stream.size())) std::abort();
    // Every block reported complete was reported chunk by chunk first.
    if (c.pieces_payload > c.piece_data) std::abort();
    return 0;
}
