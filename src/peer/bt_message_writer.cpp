// Wire messages written into a caller's buffer, big-endian throughout.
#include "quillon/aux/bt_message_writer.hpp"

#include <cstring>

#include <boost/assert.hpp>
#include <boost/endian/conversion.hpp>

#include "quillon/bitfield.hpp"

namespace quillon::aux {

namespace {

// Returns the position after the four bytes, so that calls can be chained field by field. The
// store works at any alignment, which matters because the fields after the id start at odd
// offsets.
char* put_u32(char* p, std::uint32_t value) noexcept
{
    boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(p), value);
    return p + 4;
}

// The length field and the id of a message with `body_size` bytes after the id.
char* put_frame(char* p, bt_message_id id, int body_size) noexcept
{
    // The length covers the id but not its own four bytes. A HAVE with a 4-byte body carries 5
    // here and takes 9 bytes in the buffer.
    p = put_u32(p, static_cast<std::uint32_t>(body_size + 1));
    *p++ = static_cast<char>(id);
    return p;
}

} // namespace

int write_keepalive_message(std::span<char, keepalive_message_size> out) noexcept
{
    // A keepalive is a zero length with no id. put_frame() cannot write it, since its smallest
    // length is 1.
    put_u32(out.data(), 0);
    return keepalive_message_size;
}

int write_empty_message(std::span<char, empty_message_size> out, bt_message_id id) noexcept
{
    put_frame(out.data(), id, 0);
    return empty_message_size;
}

int write_piece_index_message(std::span<char, piece_index_message_size> out, bt_message_id id,
                              std::int32_t piece) noexcept
{
    put_u32(put_frame(out.data(), id, 4), static_cast<std::uint32_t>(piece));
    return piece_index_message_size;
}

// REQUEST, CANCEL and REJECT share this body of three 32-bit fields, and the id tells them apart.
// The length field is 13 and the whole message takes 17 bytes.
int write_request_message(std::span<char, request_message_size> out, bt_message_id id, peer_request const& r) noexcept
{
    char* p = put_frame(out.data(), id, 12);
    p = put_u32(p, static_cast<std::uint32_t>(static_cast<int>(r.piece)));
    p = put_u32(p, static_cast<std::uint32_t>(r.start));
    put_u32(p, static_cast<std::uint32_t>(r.length));
    return request_message_size;
}

int write_dht_port_message(std::span<char, dht_port_message_size> out, std::uint16_t port) noexcept
{
    char* p = put_frame(out.data(), bt_message_id::dht_port, 2);
    boost::endian::store_big_u16(reinterpret_cast<unsigned char*>(p), port);
    return dht_port_message_size;
}

int write_piece_message_header(std::span<char, piece_message_header_size> out, peer_request const& r) noexcept
{
    // The length announces the block although its bytes are not written here. For a block of 16384
    // bytes it is 1 + 8 + 16384 = 16393. The caller must send exactly r.length bytes right after
    // this header, or the peer loses its place in the stream.
    char* p = put_frame(out.data(), bt_message_id::piece, 8 + r.length);
    p = put_u32(p, static_cast<std::uint32_t>(static_cast<int>(r.piece)));
    put_u32(p, static_cast<std::uint32_t>(r.start));
    return piece_message_header_size;
}

int write_bitfield_message(std::span<char> out, bitfield const& have) noexcept
{
    int const bytes = have.num_bytes();
    // The span has no fixed size, so the caller must make room for 5 bytes plus the bitfield. For
    // 20 pieces that is 5 + 3 = 8 bytes.
    BOOST_ASSERT(out.size() >= std::size_t(4 + 1 + bytes));
    char* p = put_frame(out.data(), bt_message_id::bitfield, bytes);
    // The bitfield keeps its spare bits zero and its bytes in wire order.
    if (bytes > 0) std::memcpy(p, have.data(), std::size_t(bytes));
    return 5 + bytes;
}

} // namespace quillon::aux
