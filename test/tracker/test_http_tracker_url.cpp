#include "quillon/aux/http_tracker_url.hpp"

#include <gtest/gtest.h>

#include "tracker/tracker_fixture.hpp"

using namespace tracker_test;

namespace {

struct http_tracker_url : tracker_fixture, ::testing::Test
{
    std::string build(tracker_request const& r)
    {
        failure = {};
        return build_tracker_url(r, settings, failure);
    }
    tracker_url_failure failure;
};

} // namespace

TEST_F(http_tracker_url, announce_query_in_order)
{
    auto r = request("http://tracker.test/announce", event_t::none);
    r.info_hash = sha1_hash(std::string("\x00\x01 abcdefghijklmnopq", 20).data());
    r.uploaded = 1;
    r.downloaded = 2;
    r.left = 3;
    r.corrupt = 4;
    r.redundant = 5;
    r.key = 0xabc;
    EXPECT_EQ(build(r), "http://tracker.test/announce?info_hash=%00%01%20abcdefghijklmnopq"
                        "&peer_id=pppppppppppppppppppp&port=6881&uploaded=1&downloaded=2&left=3&corrupt=4"
                        "&key=00000ABC&numwant=50&compact=1&no_peer_id=1&supportcrypto=1&redundant=5");

    r.event = event_t::started;
    r.trackerid = "a b";
    r.ipv4 = {boost::asio::ip::make_address_v4("192.0.2.1")};
    r.ipv6 = {boost::asio::ip::make_address_v6("2001:db8::1")};
    settings.set_int(settings_pack::in_enc_policy, settings_pack::pe_disabled);
    settings.set_bool(settings_pack::report_redundant_bytes, false);
    settings.set_str(settings_pack::announce_ip, "192.0.2.9");
    std::string const url = build(r);
    EXPECT_NE(url.find("&key=00000ABC&event=started&numwant=50&compact=1&no_peer_id=1&trackerid=a%20b"
                       "&ip=192.0.2.9&ipv4=192.0.2.1&ipv6=2001%3adb8%3a%3a1"),
              std::string::npos)
        << url;
    EXPECT_EQ(url.find("supportcrypto"), std::string::npos);

    settings.set_bool(settings_pack::anonymous_mode, true);
    EXPECT_EQ(build(r).find("&ip="), std::string::npos);
}

TEST_F(http_tracker_url, scrape_rewrites_the_first_announce_after_the_host_name)
{
    struct row
    {
        std::string url;
        std::string scrape_url; // empty: no scrape
    };
    std::vector<row> const rows = {
        {"http://tracker.test/announce", "http://tracker.test/scrape?info_hash="},
        {"http://tracker.test/x/announce.php?k=v", "http://tracker.test/x/scrape.php?k=v&info_hash="},
        {"http://announce.test/announce", "http://announce.test/scrape?info_hash="},
        {"http://tracker.test/announce/passkey", "http://tracker.test/scrape/passkey?info_hash="},
        {"http://tracker.test/announce/announce", "http://tracker.test/scrape/announce?info_hash="},
        {"http://tracker.test/x/myannounce", "http://tracker.test/x/myscrape?info_hash="},
        {"http://tracker.test/a?x=announce", "http://tracker.test/a?x=scrape&info_hash="},
        {"http://tracker.test/tracker.php?action=announce", "http://tracker.test/tracker.php?action=scrape&info_hash="},
        {"http://tracker.test/a#announce", "http://tracker.test/a#scrape?info_hash="},
        {"http://tracker.test?announce", "http://tracker.test?scrape&info_hash="},
        {"http://announce.test?x", ""},
        {"http://announce.test/", ""},
        {"http://a", ""},
    };
    for (auto const& row : rows)
    {
        auto r = request(row.url);
        r.flags = tracker_request::scrape;
        r.ipv4 = {boost::asio::ip::make_address_v4("192.0.2.1")};
        std::string const url = build(r);
        if (row.scrape_url.empty())
        {
            EXPECT_EQ(url, "") << row.url;
            EXPECT_EQ(failure.ec, errors::scrape_not_available) << row.url;
            EXPECT_EQ(failure.op, operation_t::bittorrent);
            continue;
        }
        EXPECT_EQ(url.substr(0, row.scrape_url.size()), row.scrape_url) << url;
        EXPECT_EQ(url.find("peer_id"), std::string::npos);
        EXPECT_NE(url.find("&ipv4=192.0.2.1"), std::string::npos);
    }
}

TEST_F(http_tracker_url, tracker_queries_with_announce_keys)
{
    auto r = request("http://tracker.test/announce?passkey=1");
    EXPECT_EQ(build(r).substr(0, 57), "http://tracker.test/announce?passkey=1&info_hash=iiiiiiii");

    r.url = "http://tracker.test/announce?Info_Hash=x";
    EXPECT_EQ(build(r), "");
    EXPECT_EQ(failure.ec, errors::ssrf_mitigation);
    settings.set_bool(settings_pack::ssrf_mitigation, false);
    EXPECT_EQ(build(r).substr(0, 51), "http://tracker.test/announce?Info_Hash=x&info_hash=");
}

TEST_F(http_tracker_url, a_closed_listen_socket)
{
    auto r = request("http://tracker.test/announce");
    listen4.reset();
    EXPECT_EQ(build(r), "");
    EXPECT_EQ(failure.ec, errors::invalid_listen_socket);
    EXPECT_EQ(failure.op, operation_t::get_interface);
    EXPECT_STREQ(failure.message, "outgoing socket was closed");
    // I2P trackers are not reached through a listen socket.
    r.url = "http://tracker.i2p/announce";
    EXPECT_NE(build(r), "");
}
