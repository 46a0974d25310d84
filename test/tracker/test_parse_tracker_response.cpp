#include "quillon/aux/parse_tracker_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillon/bdecode.hpp"
#include "tracker/reply_text.hpp"

using namespace quillon;
using namespace quillon::aux;
using tracker_test::bstr;

namespace {

sha1_hash const info_hash(std::string_view("aaaaaaaaaaaaaaaaaaaa").data());

tracker_response parse(std::string_view body, error_code& ec, tracker_request_flags_t flags = {})
{
    ec.clear();
    return parse_tracker_response(std::span<char const>(body.data(), body.size()), ec, flags, info_hash);
}

} // namespace

TEST(parse_tracker_response, defaults_and_scalar_fields)
{
    error_code ec;
    auto r = parse("d8:intervali5ee", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.interval, 5);
    EXPECT_EQ(r.min_interval, 30);
    EXPECT_EQ(r.complete, -1);
    EXPECT_EQ(r.incomplete, -1);
    EXPECT_EQ(r.downloaded, -1);
    EXPECT_EQ(r.downloaders, -1);
    EXPECT_TRUE(r.external_ip.is_unspecified());

    r = parse("d8:completei7e10:incompletei3e10:downloadedi9e12:min intervali60e10:tracker id3:xyz"
              "15:warning message4:warne",
              ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.interval, 1800);
    EXPECT_EQ(r.min_interval, 60);
    EXPECT_EQ(r.complete, 7);
    EXPECT_EQ(r.incomplete, 3);
    EXPECT_EQ(r.downloaded, 9);
    EXPECT_EQ(r.trackerid, "xyz");
    EXPECT_EQ(r.warning_message, "warn");
}

TEST(parse_tracker_response, failure_reason_ends_decoding)
{
    error_code ec;
    auto const r = parse("d14:failure reason6:denied8:intervali900e15:warning message1:we", ec);
    EXPECT_EQ(ec, errors::tracker_failure);
    EXPECT_EQ(r.failure_reason, "denied");
    EXPECT_EQ(r.interval, 900);
    EXPECT_EQ(r.warning_message, "");
}

TEST(parse_tracker_response, errors)
{
    struct row
    {
        std::string body;
        error_code expected;
        tracker_request_flags_t flags{};
    };
    std::vector<row> const rows = {
        {"le", errors::invalid_tracker_response},
        {"d5:peers13:abcdefghijklme", errors::invalid_peers_entry},
        {"d6:peers617:abcdefghijklmnopqe", errors::invalid_peers_entry},
        {"d5:peers5:abcdee", errors::invalid_peers_entry, tracker_request::i2p},
        {"d5:peersld2:ip9:127.0.0.1eee", errors::invalid_tracker_response},
        {"d5:peersli1eee", errors::invalid_peer_dict},
        {"d5:peersld2:ip1:a4:porti-1eeee", errors::invalid_tracker_response},
        {"d5:peersld2:ip1:a4:porti70000eeee", errors::invalid_tracker_response},
        {"d5:peersld4:porti1eeee", errors::invalid_tracker_response},
        {"d8:intervali1ee", errors::invalid_files_entry, tracker_request::scrape},
        {"d5:filesd1:xdeee", errors::invalid_hash_entry, tracker_request::scrape},
    };
    for (auto const& r : rows)
    {
        error_code ec;
        parse(r.body, ec, r.flags);
        EXPECT_EQ(ec, r.expected) << r.body;
    }
    error_code ec;
    parse("d5:peers", ec);
    EXPECT_EQ(ec.category().name(), std::string("bdecode"));
}

TEST(parse_tracker_response, compact_peers)
{
    error_code ec;
    std::string const v4("\x7f\x00\x00\x01\x1a\xe1\x0a\x00\x00\x02\x00\x50", 12);
    std::string v6(16, '\0');
    v6[15] = 1;
    v6 += std::string("\xc3\x50", 2);
    auto const r = parse("d5:peers" + bstr(v4) + "6:peers6" + bstr(v6) + "11:external ip"
                             + bstr(std::string("\xc0\x00\x02\x01", 4)) + "e",
                         ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(r.peers4.size(), 2u);
    EXPECT_EQ(r.peers4[0], (ipv4_peer_entry{{127, 0, 0, 1}, 6881}));
    EXPECT_EQ(r.peers4[1], (ipv4_peer_entry{{10, 0, 0, 2}, 80}));
    ASSERT_EQ(r.peers6.size(), 1u);
    EXPECT_EQ(r.peers6[0].ip[15], 1);
    EXPECT_EQ(r.peers6[0].port, 50000);
    EXPECT_EQ(r.external_ip, boost::asio::ip::make_address("192.0.2.1"));

    auto const six = parse("d11:external ip16:" + std::string(15, '\0') + "\x01" + "e", ec);
    EXPECT_EQ(six.external_ip, boost::asio::ip::make_address("::1"));
    // Other lengths are not an address.
    EXPECT_TRUE(parse("d11:external ip6:abcdefe", ec).external_ip.is_unspecified());
    EXPECT_FALSE(ec);
}

TEST(parse_tracker_response, dictionary_peers_keep_the_good_entries)
{
    error_code ec;
    std::string const pid(20, 'p');
    auto const r = parse("d5:peersl"
                         "d2:ip9:127.0.0.17:peer id20:"
                             + pid
                             + "4:porti6881ee"
                               "d2:ip4:host7:peer id19:xxxxxxxxxxxxxxxxxxx4:porti0ee"
                               "d2:ip1:ae"
                               "ee",
                         ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(r.peers.size(), 2u);
    EXPECT_EQ(r.peers[0].hostname, "127.0.0.1");
    EXPECT_EQ(r.peers[0].pid, sha1_hash(pid.data()));
    EXPECT_EQ(r.peers[0].port, 6881);
    EXPECT_EQ(r.peers[1].hostname, "host");
    EXPECT_TRUE(r.peers[1].pid.is_all_zeros());
    EXPECT_EQ(r.peers[1].port, 0);

    // An empty list is no error.
    EXPECT_TRUE(parse("d5:peerslee", ec).peers.empty());
    EXPECT_FALSE(ec);
}

TEST(parse_tracker_response, i2p_peers)
{
    error_code ec;
    std::string const dests = std::string(32, 'a') + std::string(32, 'b');
    auto const r = parse("d5:peers" + bstr(dests) + "e", ec, tracker_request::i2p);
    EXPECT_FALSE(ec);
    ASSERT_EQ(r.i2p_peers.size(), 2u);
    EXPECT_EQ(r.i2p_peers[1][0], 'b');
    EXPECT_TRUE(r.peers4.empty());
}

TEST(parse_tracker_response, scrape_counts_of_the_info_hash)
{
    error_code ec;
    auto const r = parse("d5:filesd20:" + std::string(20, 'a')
                             + "d8:completei5e10:downloadedi50e10:incompletei10e11:downloadersi2eeee",
                         ec, tracker_request::scrape);
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.complete, 5);
    EXPECT_EQ(r.incomplete, 10);
    EXPECT_EQ(r.downloaded, 50);
    EXPECT_EQ(r.downloaders, 2);
}

TEST(parse_tracker_response, counts_beyond_32_bits_stay_at_the_limit)
{
    error_code ec;
    auto const r = parse("d8:intervali4294967301e8:completei-4294967296ee", ec);
    EXPECT_EQ(r.interval, 2147483647);
    EXPECT_EQ(r.complete, -2147483647 - 1);
}
