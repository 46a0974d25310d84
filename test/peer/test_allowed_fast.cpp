// The allowed-fast set against BEP 6's published example and a reference computed here with
// OpenSSL's SHA-1.
#include "quillon/aux/allowed_fast.hpp"

#include <algorithm>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace quillon::aux {
namespace {

std::vector<int> as_ints(std::vector<piece_index_t> const& pieces)
{
    std::vector<int> out;
    for (piece_index_t p : pieces) out.push_back(static_cast<int>(p));
    return out;
}

// The draws straight from the description, with OpenSSL: every word of SHA-1(address bytes ‖
// info-hash), then of SHA-1 of the previous digest, modulo the piece count.
std::vector<int> reference_draws(std::string const& address_bytes, sha1_hash const& ih, int num_pieces, int draws)
{
    std::string input = address_bytes + std::string(ih.data(), 20);
    unsigned char digest[20];
    SHA1(reinterpret_cast<unsigned char const*>(input.data()), input.size(), digest);
    std::vector<int> out;
    for (;;)
    {
        for (int w = 0; w < 5; ++w)
        {
            out.push_back(int(boost::endian::load_big_u32(digest + 4 * w) % std::uint32_t(num_pieces)));
            if (int(out.size()) == draws) return out;
        }
        unsigned char next[20];
        SHA1(digest, 20, next);
        std::memcpy(digest, next, 20);
    }
}

TEST(allowed_fast, bep6_example_with_the_address_already_masked)
{
    // BEP 6 masks the last IPv4 byte and we do not: its example 80.4.4.200 is ours with 80.4.4.0.
    sha1_hash const ih(std::string(20, char(0xaa)).data());
    address const peer = boost::asio::ip::make_address("80.4.4.0");
    EXPECT_EQ(as_ints(allowed_fast_set(peer, ih, 1313, 7, {})),
              (std::vector<int>{1059, 431, 808, 1217, 287, 376, 1188}));
    EXPECT_EQ(as_ints(allowed_fast_set(peer, ih, 1313, 9, {})),
              (std::vector<int>{1059, 431, 808, 1217, 287, 376, 1188, 353, 508}));
}

TEST(allowed_fast, every_address_byte_counts)
{
    sha1_hash const ih(std::string(20, 'x').data());
    struct row
    {
        char const* address;
        std::string bytes;
    };
    std::string v6(16, '\0');
    v6[0] = char(0x20);
    v6[1] = char(0x01);
    v6[2] = char(0x0d);
    v6[3] = char(0xb8);
    v6[15] = char(0x07);
    for (row const& r : {row{"10.1.2.200", std::string("\x0a\x01\x02\xc8", 4)}, row{"2001:db8::7", v6}})
    {
        SCOPED_TRACE(r.address);
        std::vector<int> draws = reference_draws(r.bytes, ih, 1000, 40);
        std::vector<int> expected;
        for (int d : draws)
            if (std::find(expected.begin(), expected.end(), d) == expected.end() && expected.size() < 5)
                expected.push_back(d);
        EXPECT_EQ(as_ints(allowed_fast_set(boost::asio::ip::make_address(r.address), ih, 1000, 5, {})), expected);
    }
    // The last IPv4 byte is not masked: .200 and .0 give different sets.
    EXPECT_NE(allowed_fast_set(boost::asio::ip::make_address("10.1.2.200"), ih, 1000, 5, {}),
              allowed_fast_set(boost::asio::ip::make_address("10.1.2.0"), ih, 1000, 5, {}));
}

TEST(allowed_fast, pieces_the_peer_has_count_but_are_not_granted)
{
    sha1_hash const ih(std::string(20, 'x').data());
    address const peer = boost::asio::ip::make_address("10.1.2.200");
    std::vector<int> const all = as_ints(allowed_fast_set(peer, ih, 1000, 5, {}));
    ASSERT_EQ(all.size(), 5u);
    bitfield has(1000);
    has.set_bit(all[1]);
    has.set_bit(all[3]);
    EXPECT_EQ(as_ints(allowed_fast_set(peer, ih, 1000, 5, has)), (std::vector<int>{all[0], all[2], all[4]}));
}

TEST(allowed_fast, small_torrents_grant_every_lacking_piece_in_order)
{
    sha1_hash const ih(std::string(20, 'x').data());
    address const peer = boost::asio::ip::make_address("10.0.0.1");
    bitfield has(3);
    has.set_bit(1);
    EXPECT_EQ(as_ints(allowed_fast_set(peer, ih, 3, 5, has)), (std::vector<int>{0, 2}));
    EXPECT_EQ(as_ints(allowed_fast_set(peer, ih, 5, 5, {})), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(allowed_fast_set(peer, ih, 100, 0, {}).empty());
    EXPECT_TRUE(allowed_fast_set(peer, ih, 0, 5, {}).empty());
}

TEST(allowed_fast, repeated_draws_end_at_the_loop_limit)
{
    // Six pieces and a set of five: draws that keep hitting granted pieces end the loop.
    sha1_hash const ih(std::string(20, 'x').data());
    for (int i = 0; i < 50; ++i)
    {
        address const peer = boost::asio::ip::make_address_v4(std::uint32_t(0x0a000000 + i));
        auto const set = allowed_fast_set(peer, ih, 6, 5, {});
        EXPECT_LE(set.size(), 5u);
        EXPECT_EQ(std::set<piece_index_t>(set.begin(), set.end()).size(), set.size());
    }
}

} // namespace
} // namespace quillon::aux
