// Peer-list entries: address kinds, saturating counters, the peer priority and the cached rank.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "torrent/endpoint.hpp"

using namespace quillon;
using quillon::aux::tcp_endpoint;
using quillon::test::ep;

namespace {

// Bitwise CRC-32C, independent of the engine's.
std::uint32_t reference_crc32c(std::vector<unsigned char> const& bytes)
{
    // The register starts as all ones and is inverted on return, so leading zero bytes still
    // change the result.
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char const b : bytes)
    {
        crc ^= b;
        // One bit per round, low bit first. `0u - (crc & 1u)` is all ones when the bit shifted out
        // is 1 and zero otherwise, so the polynomial is folded in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The 16 address bytes in network order, which is the order in which they are hashed.
std::vector<unsigned char> v6_bytes(char const* addr)
{
    auto const b = boost::asio::ip::make_address_v6(addr).to_bytes();
    return {b.begin(), b.end()};
}

} // namespace

TEST(torrent_peer, reference_crc_is_crc32c)
{
    // The customary CRC check string. It pins the reference itself before the other tests rely on
    // it to judge the engine.
    std::vector<unsigned char> const digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(reference_crc32c(digits), 0xe3069283u);
}

TEST(torrent_peer, peer_priority_vectors)
{
    struct row
    {
        char const* a;
        int port_a;
        char const* b;
        int port_b;
        // The exact bytes the priority must hash: two ports for equal addresses, otherwise two
        // masked addresses with the smaller one first.
        std::vector<unsigned char> hashed;
    };
    // Joins both addresses and masks the tail of each. `i % 16` restarts the count at the second
    // address, so with `kept` at 6, bytes 6 to 15 and 22 to 31 are ANDed with 0x55.
    auto masked_v6 = [](char const* first, char const* second, int kept) {
        std::vector<unsigned char> out = v6_bytes(first);
        auto const b = v6_bytes(second);
        out.insert(out.end(), b.begin(), b.end());
        for (int i = 0; i < 32; ++i)
            if (i % 16 >= kept) out[static_cast<std::size_t>(i)] &= 0x55;
        return out;
    };
    std::vector<row> const rows = {
        {"10.0.0.1", 6881, "10.0.0.1", 51413, {0x1a, 0xe1, 0xc8, 0xd5}},
        {"10.0.0.1", 51413, "10.0.0.1", 6881, {0x1a, 0xe1, 0xc8, 0xd5}},
        {"1.2.3.4", 1, "1.2.9.9", 2, {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x09, 0x01}},
        {"1.2.9.9", 2, "1.2.3.4", 1, {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x09, 0x01}},
        {"1.2.3.4", 1, "5.6.7.8", 2, {0x01, 0x02, 0x01, 0x04, 0x05, 0x06, 0x05, 0x00}},
        {"1.2.3.4", 1, "1.2.3.9", 2, {0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 0x03, 0x09}},
        {"2001:db8::1", 1, "2001:dbff::1", 2, masked_v6("2001:db8::1", "2001:dbff::1", 6)},
        {"2001:db8:0:0:ff00::1", 1, "2001:db8::1", 2, masked_v6("2001:db8::1", "2001:db8:0:0:ff00::1", 11)},
        {"2001:db8::1", 1, "2001:db8::2", 2, masked_v6("2001:db8::1", "2001:db8::2", 16)},
        {"::1", 7, "::1", 3, {0x00, 0x03, 0x00, 0x07}},
    };
    for (auto const& r : rows)
    {
        EXPECT_EQ(aux::peer_priority(ep(r.a, r.port_a), ep(r.b, r.port_b)), reference_crc32c(r.hashed))
            << r.a << " " << r.b;
    }
    // Both endpoints must be of one family; a mix throws whichever side comes first.
    EXPECT_THROW(aux::peer_priority(ep("1.2.3.4", 1), ep("::1", 1)), boost::asio::ip::bad_address_cast);
    EXPECT_THROW(aux::peer_priority(ep("::1", 1), ep("1.2.3.4", 1)), boost::asio::ip::bad_address_cast);
}

TEST(torrent_peer, address_kinds)
{
    aux::ipv4_peer v4(ep("1.2.3.4", 6881), true, peer_info::tracker);
    EXPECT_EQ(v4.address(), boost::asio::ip::make_address("1.2.3.4"));
    EXPECT_EQ(v4.port, 6881);
    EXPECT_EQ(v4.address_text(), "1.2.3.4");
    EXPECT_TRUE(v4.dest().empty());
    EXPECT_TRUE(v4.connectable);
    EXPECT_TRUE(v4.supports_utp);
    EXPECT_EQ(v4.source, 1u);
    // Zero marks a rank that has not been computed yet; rank() fills it on first use.
    EXPECT_EQ(v4.peer_rank, 0u);

    aux::ipv6_peer v6(ep("2001:db8::7", 80), false, peer_source_flags_t(0xff));
    EXPECT_EQ(v6.address(), boost::asio::ip::make_address("2001:db8::7"));
    EXPECT_EQ(v6.address_text(), "2001:db8::7");
    EXPECT_TRUE(v6.is_v6);
    EXPECT_FALSE(v6.connectable);
    // The source field keeps six bits, so 0xff is cut down to 0x3f.
    EXPECT_EQ(v6.source, 0x3fu);

    aux::i2p_peer i2p("abcdef.b32.i2p", true, peer_info::pex);
    EXPECT_EQ(i2p.address(), boost::asio::ip::address_v4());
    EXPECT_EQ(i2p.dest(), "abcdef.b32.i2p");
    EXPECT_EQ(i2p.address_text(), "abcdef.b32.i2p");
    EXPECT_EQ(i2p.port, 0);

    aux::rtc_peer rtc(ep("fe80::1", 1234), peer_info::dht);
    EXPECT_TRUE(rtc.is_rtc);
    EXPECT_FALSE(rtc.connectable);
    // The port passed in, 1234, is not kept.
    EXPECT_EQ(rtc.port, 0);
    EXPECT_EQ(rtc.address(), boost::asio::ip::make_address("fe80::1"));

    EXPECT_THROW(aux::ipv4_peer(ep("::1", 1), true, {}), boost::asio::ip::bad_address_cast);
    EXPECT_THROW(aux::ipv6_peer(ep("1.2.3.4", 1), true, {}), boost::asio::ip::bad_address_cast);

    // An IPv4 entry copies bitwise.
    aux::ipv4_peer copy = v4;
    EXPECT_EQ(copy.address(), v4.address());
}

TEST(torrent_peer, counters_saturate)
{
    aux::ipv4_peer p(ep("1.2.3.4", 1), true, {});
    for (int i = 0; i < 40; ++i) p.add_failcount();
    // Forty increments stop at 31 instead of wrapping to 8.
    EXPECT_EQ(p.failcount, 31u);
    std::vector<int> trust;
    for (int i = 0; i < 4; ++i)
    {
        p.add_trust_points(-2);
        trust.push_back(p.trust_points);
    }
    // The fourth step would reach -8 but is held at -7, so the range is symmetric around zero.
    EXPECT_EQ(trust, (std::vector<int>{-2, -4, -6, -7}));
    for (int i = 0; i < 20; ++i) p.add_trust_points(1);
    EXPECT_EQ(p.trust_points, 7);
    for (int i = 0; i < 300; ++i) p.add_failed_piece();
    EXPECT_EQ(p.failed_pieces, 255);
    for (int i = 0; i < 20; ++i) p.add_fast_reconnect();
    EXPECT_EQ(p.fast_reconnect_count, 15u);
    // 70000 does not fit the 16-bit field and is clamped; plain truncation would give 4464.
    p.set_last_optimistic_unchoke(70000);
    EXPECT_EQ(p.last_optimistic_unchoke, 65535);
    // The stored time need not equal the one given: 9 reads back as 10.
    p.set_last_optimistic_unchoke(9);
    EXPECT_EQ(p.last_optimistic_unchoke, 10);
}

TEST(torrent_peer, rank_against_our_external_endpoint)
{
    auto const v4 = boost::asio::ip::make_address("5.6.7.8");
    aux::external_ip const external(boost::asio::ip::make_address("192.168.0.2"), v4, boost::asio::ip::address_v6(),
                                    boost::asio::ip::address_v6());
    aux::ipv4_peer p(ep("1.2.3.4", 6881), true, {});
    std::uint32_t const expected = aux::peer_priority(tcp_endpoint(v4, 6000), ep("1.2.3.4", 6881));
    EXPECT_EQ(p.rank(external, 6000), expected);
    EXPECT_EQ(p.peer_rank, expected);
    // Cached: a different port does not recompute.
    EXPECT_EQ(p.rank(external, 7000), expected);
    // Clearing the cached value is what forces a new computation, now with port 7000.
    p.peer_rank = 0;
    EXPECT_EQ(p.rank(external, 7000), aux::peer_priority(tcp_endpoint(v4, 7000), ep("1.2.3.4", 6881)));

    // An i2p entry ranks as 0.0.0.0 port 0.
    aux::i2p_peer i2p("x.b32.i2p", true, {});
    EXPECT_EQ(i2p.rank(external, 6000), aux::peer_priority(tcp_endpoint(v4, 6000), ep("0.0.0.0", 0)));
}
