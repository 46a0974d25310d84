// The handshake's bytes and the decisions on the peer id it carries.
#include "quillon/aux/bt_handshake.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "quillon/hex.hpp"

namespace quillon::aux {
namespace {

// Pins down the handshake's bytes, the capabilities read from its reserved bits, and the decisions
// taken on peer ids. The tests hand literal values to free functions and share no state, so they
// run in any order. Peer ids come from a helper that appends twenty zero bytes before the hash
// takes its twenty, so a short text ends in zeros and is never read past its end.
sha1_hash id_of(std::string const& text) { return sha1_hash(std::string(text + std::string(20, '\0')).data()); }

TEST(bt_handshake, bytes_of_a_v1_and_a_v2_handshake)
{
    sha1_hash const ih(std::string(20, char(0xab)).data());
    sha1_hash const pid = id_of("-QZ2120-012345678901");
    std::array<char, handshake_size> out{};
    write_handshake(out, our_reserved_bits(false), ih, pid);
    EXPECT_EQ(to_hex(out), "13426974546f7272656e742070726f746f636f6c"
                           "0000000000100005"
                           "abababababababababababababababababababab"
                               + to_hex({pid.data(), 20}));
    // The buffer is reused; after the 20 bytes of protocol name and its length, the reserved bytes
    // differ only in the last, 05 becoming 15 as v2 adds 0x10.
    write_handshake(out, our_reserved_bits(true), ih, pid);
    EXPECT_EQ(to_hex({out.data() + 20, 8}), "0000000000100015");
}

TEST(bt_handshake, capabilities_from_reserved_bits)
{
    struct row
    {
        reserved_bits bits;
        bool extensions, dht, fast, v2;
        char const* text;
    };
    // Each text lists the bits highest first. The last row sets unrelated bits and, in bytes 5 and
    // 7, exactly those that the first two rows leave clear, so a mask that is too wide fails.
    for (row const& r : {
             row{{0, 0, 0, 0, 0, 0x10, 0, 0x05},
                 true,
                 true,
                 true,
                 false,
                 "0000000000000000000000000000000000000000000100000000000000000101"},
             row{{0, 0, 0, 0, 0, 0, 0, 0x10},
                 false,
                 false,
                 false,
                 true,
                 "0000000000000000000000000000000000000000000000000000000000010000"},
             row{{char(0x80), 0, 0, 0, 0, char(0xef), 0, char(0xea)},
                 false,
                 false,
                 false,
                 false,
                 "1000000000000000000000000000000000000000111011110000000011101010"},
         })
    {
        peer_capabilities const c = read_capabilities(r.bits);
        EXPECT_EQ(c.extensions, r.extensions);
        EXPECT_EQ(c.dht, r.dht);
        EXPECT_EQ(c.fast, r.fast);
        EXPECT_EQ(c.v2, r.v2);
        EXPECT_EQ(reserved_bits_text(r.bits), r.text);
    }
}

TEST(bt_handshake, duplicate_peer_id_keeps_the_connection_the_greater_id_opened)
{
    sha1_hash const low = id_of("-QZ2120-aaaaaaaaaaaa");
    sha1_hash const high = id_of("-QZ2120-bbbbbbbbbbbb");
    // Ours greater: we keep our outgoing connection and drop the incoming one; they, seeing it
    // from the other side, drop their outgoing one (our incoming) and keep their incoming one.
    EXPECT_TRUE(keep_connection_with_duplicate_peer_id(low, high, true));
    EXPECT_FALSE(keep_connection_with_duplicate_peer_id(low, high, false));
    // Ours smaller: both answers flip, so the two ends agree on which connection survives.
    EXPECT_FALSE(keep_connection_with_duplicate_peer_id(high, low, true));
    EXPECT_TRUE(keep_connection_with_duplicate_peer_id(high, low, false));
}

TEST(bt_handshake, peer_id_rules)
{
    EXPECT_TRUE(limits_request_queue(id_of("-BC0123-xxxxxxxxxxxx")));
    // Differs from the id above only in its eighth character, a digit where the dash was.
    EXPECT_FALSE(limits_request_queue(id_of("-BC01234xxxxxxxxxxxx")));
    EXPECT_FALSE(limits_request_queue(id_of("-QZ2120-xxxxxxxxxxxx")));
    EXPECT_TRUE(implies_interest(id_of("-WW0001-xxxxxxxxxxxx")));
    EXPECT_TRUE(implies_interest(id_of("-WD0001-xxxxxxxxxxxx")));
    EXPECT_FALSE(implies_interest(id_of("-WX0001-xxxxxxxxxxxx")));
    // The literal is split because "\x7fab" would parse as one hex escape. Seven characters are
    // given, so thirteen padding zeros print as dots.
    EXPECT_EQ(printable_peer_id(id_of(std::string("-QZ\x01\x7f") + "ab")), "-QZ..ab" + std::string(13, '.'));
}

} // namespace
} // namespace quillon::aux
