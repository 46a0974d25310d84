// HTTP announces and scrapes through the manager against scripted trackers on loopback: the exact
// request, every reply form and every failure.
#include "quillon/aux/http_tracker_connection.hpp"

#include <gtest/gtest.h>

#include "quillon/ip_filter.hpp"
#include "support/scripted_http_server.hpp"
#include "tracker/reply_text.hpp"
#include "tracker/tracker_fixture.hpp"

using namespace tracker_test;
using namespace std::chrono_literals;
using quillon::test::scripted_http_server;

namespace {

struct http_tracker : tracker_fixture, ::testing::Test
{
    std::string url(scripted_http_server const& s, std::string const& path = "/announce",
                    std::string const& host = "127.0.0.1")
    {
        return "http://" + host + ":" + std::to_string(s.port()) + path;
    }

    // Queues r and runs until its final report.
    void announce(tracker_request r)
    {
        queue(std::move(r));
        EXPECT_TRUE(run_until(ioc, [&] { return finished(); }));
    }
    bool finished() const
    {
        return !requester->failures.empty() || !requester->responses.empty() || !requester->scrapes.empty();
    }
    recording_requester::failure failure() const
    {
        return requester->failures.empty() ? recording_requester::failure{} : requester->failures.front();
    }
};

std::string const query_head = "info_hash=iiiiiiiiiiiiiiiiiiii&peer_id=pppppppppppppppppppp&port=6881";

} // namespace

TEST_F(http_tracker, the_announce_request_is_exact)
{
    scripted_http_server server({{ok_reply("d8:intervali1800e5:peers0:e")}});
    auto r = request(url(server, "/announce?passkey=abc"));
    r.key = 0xAB12CD;
    r.uploaded = 1;
    r.downloaded = 2;
    r.left = 3;
    r.corrupt = 4;
    r.redundant = 5;
    r.trackerid = "t id";
    r.ipv4 = {boost::asio::ip::make_address_v4("192.0.2.1")};
    r.ipv6 = {boost::asio::ip::make_address_v6("2001:db8::1")};
    announce(r);
    ASSERT_EQ(requester->responses.size(), 1u);

    std::string const query = "/announce?passkey=abc&" + query_head
                              + "&uploaded=1&downloaded=2&left=3&corrupt=4&key=00AB12CD&event=started&numwant=50"
                                "&compact=1&no_peer_id=1&supportcrypto=1&redundant=5&trackerid=t%20id"
                                "&ipv4=192.0.2.1&ipv6=2001%3adb8%3a%3a1";
    EXPECT_EQ(server.request(0), "GET " + query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port())
                                     + "\r\nUser-Agent: quillon/2.1.2.0\r\nAccept-Encoding: gzip\r\n"
                                       "Connection: close\r\n\r\n");
    EXPECT_EQ(stats[counters::sent_tracker_bytes],
              std::int64_t(std::string("http://127.0.0.1:").size() + std::to_string(server.port()).size() + query.size()
                           + 100));
    EXPECT_GT(stats[counters::recv_tracker_bytes], 0);
}

TEST_F(http_tracker, the_user_agent_follows_anonymous_mode_for_public_torrents)
{
    struct row
    {
        bool anonymous;
        bool private_torrent;
        char const* agent;
    };
    for (auto const& r :
         {row{false, false, "quillon/2.1.2.0"}, row{true, false, "curl/7.81.0"}, row{true, true, "quillon/2.1.2.0"}})
    {
        SCOPED_TRACE(r.agent);
        settings.set_bool(settings_pack::anonymous_mode, r.anonymous);
        settings.set_str(settings_pack::announce_ip, "192.0.2.7");
        scripted_http_server server({{ok_reply("de")}});
        requester = std::make_shared<recording_requester>();
        auto req = request(url(server));
        req.private_torrent = r.private_torrent;
        announce(req);
        std::string const head = server.request(0);
        EXPECT_NE(head.find(std::string("User-Agent: ") + r.agent + "\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("&ip=192.0.2.7") != std::string::npos, !r.anonymous) << head;
    }
}

TEST_F(http_tracker, every_reply_form_reaches_the_requester)
{
    std::string const two_peers("\x01\x02\x03\x04\x1a\xe1\x05\x06\x07\x08\x00\x50", 12);
    std::string const v6_peer = std::string(15, '\0') + "\x01" + std::string("\x1a\xe1", 2);

    scripted_http_server server(
        {{ok_reply("d8:intervali5e5:peers" + bstr(two_peers) + "6:peers6" + bstr(v6_peer)
                   + "11:external ip4:" + std::string("\xc0\x00\x02\x09", 4) + "12:min intervali60e"
                   + "10:tracker id3:xyz8:completei7e10:incompletei2e" + "15:warning message4:careee")}});
    announce(request(url(server)));
    ASSERT_EQ(requester->responses.size(), 1u);
    auto const& resp = requester->responses.front();
    EXPECT_EQ(resp.interval, 300) << "raised to min_announce_interval";
    EXPECT_EQ(resp.min_interval, 60);
    EXPECT_EQ(resp.trackerid, "xyz");
    EXPECT_EQ(resp.complete, 7);
    EXPECT_EQ(resp.incomplete, 2);
    ASSERT_EQ(resp.peers4.size(), 2u);
    EXPECT_EQ(resp.peers4[0].port, 6881);
    EXPECT_EQ(resp.peers4[1].port, 80);
    ASSERT_EQ(resp.peers6.size(), 1u);
    EXPECT_EQ(resp.peers6[0].ip[15], 1);
    EXPECT_EQ(resp.external_ip, boost::asio::ip::make_address("192.0.2.9"));
    EXPECT_EQ(requester->warnings, std::vector<std::string>{"care"});
    EXPECT_EQ(requester->tracker_ip, boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_EQ(requester->tracker_ips, std::vector<address>{boost::asio::ip::make_address("127.0.0.1")});
    EXPECT_TRUE(requester->failures.empty());
    EXPECT_TRUE(man.empty());
}

TEST_F(http_tracker, dictionary_peers_keep_the_good_ones)
{
    scripted_http_server server(
        {{ok_reply("d5:peersld2:ip9:127.0.0.27:peer id20:" + std::string(20, 'x') + "4:porti6881eed2:ip1:xeee")}});
    announce(request(url(server)));
    ASSERT_EQ(requester->responses.size(), 1u);
    ASSERT_EQ(requester->responses.front().peers.size(), 1u);
    EXPECT_EQ(requester->responses.front().peers[0].hostname, "127.0.0.2");
    EXPECT_EQ(requester->responses.front().peers[0].port, 6881);
}

TEST_F(http_tracker, failures_are_reported_once_with_their_operation)
{
    struct row
    {
        char const* name;
        std::string reply;
        error_code ec;
        operation_t op;
        std::string msg;
        int retry;
    };
    std::vector<row> const rows = {
        {"failure reason", ok_reply("d14:failure reason7:go away8:intervali900ee"), errors::tracker_failure,
         operation_t::bittorrent, "go away", 900},
        {"failure reason, interval raised", ok_reply("d14:failure reason1:x8:intervali5ee"), errors::tracker_failure,
         operation_t::bittorrent, "x", 300},
        {"not a dictionary", ok_reply("li1ee"), errors::invalid_tracker_response, operation_t::bittorrent, "", 1800},
        {"compact peers of a bad length", ok_reply("d5:peers13:" + std::string(13, 'a') + "e"),
         errors::invalid_peers_entry, operation_t::bittorrent, "", 1800},
        {"a status other than 200", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         error_code(404, http_category()), operation_t::bittorrent, "Not Found", 0},
        {"a header cut short", "HTTP/1.1 200 OK\r\nContent-Le", boost::asio::error::eof, operation_t::sock_read, "", 0},
        {"a malformed header", "HTTP/1.1 abc OK\r\n\r\n", errors::http_parse_error, operation_t::sock_read, "", 0},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        scripted_http_server server({{r.reply}});
        requester = std::make_shared<recording_requester>();
        announce(request(url(server)));
        run_for(ioc, 50ms);
        ASSERT_EQ(requester->failures.size(), 1u);
        EXPECT_TRUE(requester->responses.empty());
        EXPECT_EQ(failure().ec, r.ec) << failure().ec.message();
        EXPECT_EQ(failure().op, r.op);
        EXPECT_EQ(failure().msg, r.msg);
        EXPECT_EQ(failure().retry, r.retry);
        EXPECT_TRUE(man.empty());
    }
}

TEST_F(http_tracker, a_refused_connection_fails_as_a_read)
{
    std::uint16_t port = 0;
    {
        scripted_http_server gone({});
        port = gone.port();
    }
    announce(request("http://127.0.0.1:" + std::to_string(port) + "/announce"));
    EXPECT_EQ(failure().ec, boost::asio::error::connection_refused);
    EXPECT_EQ(failure().op, operation_t::sock_read);
}

TEST_F(http_tracker, a_scrape_asks_the_scrape_path)
{
    // A tracker on this machine is asked only at an announce path unless this is off.
    settings.set_bool(settings_pack::ssrf_mitigation, false);
    std::string const ih(20, 'i');
    scripted_http_server server(
        {{ok_reply("d5:filesd20:" + ih + "d8:completei5e10:incompletei3e10:downloadedi9e11:downloadersi1eeee")}});
    auto r = request(url(server, "/announce"));
    r.flags = tracker_request::scrape;
    announce(r);
    ASSERT_EQ(requester->scrapes.size(), 1u);
    EXPECT_EQ(requester->scrapes[0].complete, 5);
    EXPECT_EQ(requester->scrapes[0].incomplete, 3);
    EXPECT_EQ(requester->scrapes[0].downloaded, 9);
    EXPECT_EQ(requester->scrapes[0].downloaders, 1);
    EXPECT_TRUE(server.request(0).starts_with("GET /scrape?info_hash=iiiiiiiiiiiiiiiiiiii HTTP/1.1\r\n"))
        << server.request(0);
}

TEST_F(http_tracker, requests_refused_before_anything_is_sent)
{
    scripted_http_server server({{ok_reply("de")}});
    struct row
    {
        char const* name;
        std::string path;
        bool scrape;
        error_code ec;
        operation_t op;
    };
    std::vector<row> const rows = {
        {"no scrape for this path", "/a", true, errors::scrape_not_available, operation_t::bittorrent},
        {"a protocol key in the tracker's query", "/announce?Info_Hash=x", false, errors::ssrf_mitigation,
         operation_t::bittorrent},
        {"a loopback tracker off the announce path", "/a", false, errors::ssrf_mitigation, operation_t::bittorrent},
        {"a scrape of a loopback tracker", "/announce", true, errors::ssrf_mitigation, operation_t::bittorrent},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        requester = std::make_shared<recording_requester>();
        auto req = request(url(server, r.path));
        if (r.scrape) req.flags = tracker_request::scrape;
        announce(req);
        EXPECT_EQ(failure().ec, r.ec);
        EXPECT_EQ(failure().op, r.op);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(http_tracker, ssrf_mitigation_off_lets_any_loopback_path_through)
{
    settings.set_bool(settings_pack::ssrf_mitigation, false);
    scripted_http_server server({{ok_reply("de")}, {ok_reply("de")}});
    announce(request(url(server, "/a")));
    EXPECT_EQ(requester->responses.size(), 1u);
    requester = std::make_shared<recording_requester>();
    settings.set_bool(settings_pack::ssrf_mitigation, true);
    announce(request(url(server, "/announce.php")));
    EXPECT_EQ(requester->responses.size(), 1u);
}

TEST_F(http_tracker, address_checks)
{
    resolver.hosts["xn--80ak6aa92e.test"] = {boost::asio::ip::make_address("127.0.0.1")};
    scripted_http_server server({{ok_reply("de")}});
    auto blocked = std::make_shared<ip_filter>();
    blocked->add_rule(boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::make_address_v4("127.0.0.1"),
                      ip_filter::blocked);

    struct row
    {
        char const* name;
        std::string host;
        bool v6_socket;
        bool filtered;
        error_code ec;
        operation_t op;
    };
    std::vector<row> const rows = {
        {"an internationalised name", "xn--80ak6aa92e.test", false, false, errors::blocked_by_idna,
         operation_t::sock_read},
        {"no address the listen socket can reach", "127.0.0.1", true, false, errors::announce_skipped,
         operation_t::get_interface},
        {"blocked by the IP filter", "127.0.0.1", false, true, errors::banned_by_ip_filter, operation_t::bittorrent},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        requester = std::make_shared<recording_requester>();
        auto req = request(url(server, "/announce", r.host));
        if (r.v6_socket) req.outgoing_socket = listen_socket_handle(listen6);
        if (r.filtered) req.filter = blocked;
        announce(req);
        EXPECT_EQ(failure().ec, r.ec);
        EXPECT_EQ(failure().op, r.op);
        if (r.filtered)
        {
            EXPECT_NE(std::find(requester->log.begin(), requester->log.end(), "*** TRACKER_FILTER"),
                      requester->log.end());
        }
    }
    EXPECT_EQ(server.connections(), 0);

    requester = std::make_shared<recording_requester>();
    settings.set_bool(settings_pack::allow_idna, true);
    announce(request(url(server, "/announce", "xn--80ak6aa92e.test")));
    EXPECT_EQ(requester->responses.size(), 1u);
}

TEST_F(http_tracker, log_lines_hide_user_information)
{
    scripted_http_server server({{ok_reply("de")}});
    announce(request("http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/announce"));
    ASSERT_EQ(requester->responses.size(), 1u);
    auto const line = std::find_if(requester->log.begin(), requester->log.end(),
                                   [](std::string const& l) { return l.starts_with("==> TRACKER_REQUEST"); });
    ASSERT_NE(line, requester->log.end());
    EXPECT_EQ(line->find("secret"), std::string::npos) << *line;
    EXPECT_TRUE(line->starts_with("==> TRACKER_REQUEST [ url: http://127.0.0.1:")) << *line;
    EXPECT_NE(server.request(0).find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
}

TEST_F(http_tracker, a_stop_announce_looks_up_from_the_cache_only)
{
    scripted_http_server server({{ok_reply("de")}});
    announce(request(url(server, "/announce", "tracker.test"), event_t::stopped));
    EXPECT_EQ(requester->responses.size(), 1u);
    EXPECT_TRUE(resolver.last_flags & resolve_cache_only);
    EXPECT_TRUE(resolver.last_flags & resolve_abortable);
    EXPECT_NE(server.request(0).find("&event=stopped&"), std::string::npos);
}

TEST_F(http_tracker, a_requester_gone_hears_nothing_and_the_request_ends)
{
    scripted_http_server server({{ok_reply("d5:peers0:e")}});
    std::weak_ptr<recording_requester> weak = requester;
    queue(request(url(server)));
    requester.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(run_until(ioc, [&] { return man.empty(); }));
}

TEST_F(http_tracker, a_silent_tracker_times_out_after_the_event_s_limit)
{
    // Stop announces have the short limit; the others the completion limit.
    struct row
    {
        event_t event;
        int stop_limit;
        int completion_limit;
    };
    for (auto const& r : {row{event_t::stopped, 1, 30}, row{event_t::started, 30, 1}})
    {
        SCOPED_TRACE(int(r.event));
        settings.set_int(settings_pack::stop_tracker_timeout, r.stop_limit);
        settings.set_int(settings_pack::tracker_completion_timeout, r.completion_limit);
        scripted_http_server silent({{""}});
        requester = std::make_shared<recording_requester>();
        auto const start = clock_type::now();
        announce(request(url(silent), r.event));
        EXPECT_EQ(failure().ec, errors::timed_out);
        EXPECT_EQ(failure().op, operation_t::sock_read);
        EXPECT_GE(clock_type::now() - start, std::chrono::seconds(1));
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(10));
    }
}
