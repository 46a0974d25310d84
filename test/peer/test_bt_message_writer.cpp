// Every message writer, byte for byte.
#include "quillon/aux/bt_message_writer.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "quillon/bitfield.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {
namespace {

// The array has to come by reference: the call that fills it is the other argument, and a copy
// could be made before the writer ran. `n` is the writer's return value, so a wrong count shows as
// a hex string of the wrong length.
template <std::size_t N>
std::string hex_of(std::array<char, N> const& a, int n)
{
    return to_hex({a.data(), std::size_t(n)});
}

TEST(bt_message_writer, fixed_messages)
{
    std::array<char, 4> k{};
    EXPECT_EQ(hex_of(k, write_keepalive_message(k)), "00000000");

    std::array<char, 5> e{};
    struct empty_row
    {
        bt_message_id id;
        char const* hex;
    };
    for (empty_row const& r :
         {empty_row{bt_message_id::choke, "0000000100"}, empty_row{bt_message_id::unchoke, "0000000101"},
          empty_row{bt_message_id::interested, "0000000102"}, empty_row{bt_message_id::not_interested, "0000000103"},
          empty_row{bt_message_id::have_all, "000000010e"}, empty_row{bt_message_id::have_none, "000000010f"}})
        EXPECT_EQ(hex_of(e, write_empty_message(e, r.id)), r.hex);

    std::array<char, 9> p{};
    // Four different bytes show the order, most significant first. The length 5 is the id and the
    // index.
    EXPECT_EQ(hex_of(p, write_piece_index_message(p, bt_message_id::have, 0x01020304)), "000000050401020304");
    EXPECT_EQ(hex_of(p, write_piece_index_message(p, bt_message_id::suggest_piece, 7)), "000000050d00000007");
    EXPECT_EQ(hex_of(p, write_piece_index_message(p, bt_message_id::allowed_fast, 7)), "000000051100000007");

    std::array<char, 17> q{};
    peer_request const r{piece_index_t(1), 0x4000, 0x4000};
    // The length 0x0d is the id and three 4-byte numbers; 0x4000 is 16384.
    EXPECT_EQ(hex_of(q, write_request_message(q, bt_message_id::request, r)), "0000000d06000000010000400000004000");
    EXPECT_EQ(hex_of(q, write_request_message(q, bt_message_id::cancel, r)), "0000000d08000000010000400000004000");
    EXPECT_EQ(hex_of(q, write_request_message(q, bt_message_id::reject_request, r)),
              "0000000d10000000010000400000004000");

    std::array<char, 7> d{};
    EXPECT_EQ(hex_of(d, write_dht_port_message(d, 6881)), "00000003091ae1");

    std::array<char, 13> h{};
    // The prefix also counts the data, which is not written here: 9 + 1000 = 1009 = 0x3f1, though
    // the header is only 13 bytes.
    EXPECT_EQ(hex_of(h, write_piece_message_header(h, {piece_index_t(2), 16384, 1000})), "000003f1070000000200004000");
}

TEST(bt_message_writer, bitfield_of_ten_pieces_keeps_spare_bits_zero)
{
    bitfield all(10, true);
    std::array<char, 7> out{};
    // Ten bits take two bytes, so the length is 1 + 2, and the last six bits stay 0.
    EXPECT_EQ(hex_of(out, write_bitfield_message(out, all)), "0000000305ffc0");
    bitfield some(10);
    some.set_bit(0);
    some.set_bit(9);
    // Piece 0 is the top bit of the first byte, 0x80; piece 9 is the second bit of the next, 0x40.
    EXPECT_EQ(hex_of(out, write_bitfield_message(out, some)), "0000000305"
                                                              "8040");
}

} // namespace
} // namespace quillon::aux
