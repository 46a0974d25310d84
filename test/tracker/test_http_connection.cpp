// The HTTP client against scripted servers on loopback: the request bytes, replies of every shape,
// redirects, limits, gzip, time-outs and fail-over, TLS and proxies.
#include "quillon/aux/http_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>

#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/ssl.hpp"
#include "quillon/gzip_error.hpp"
#include "quillon/settings_pack.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_certificates.hpp"
#include "tracker/reply_text.hpp"
#include "tracker/tracker_fixture.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;
using namespace std::chrono_literals;
using quillon::test::scripted_http_server;
using exchange = scripted_http_server::exchange;
using tracker_test::ok_reply;
using tracker_test::scripted_resolver;

std::string redirect_to(std::string const& location)
{
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

std::string local_url(std::uint16_t port, std::string const& path, char const* host = "127.0.0.1",
                      char const* scheme = "http")
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
}

// A gzip member holding text in one stored DEFLATE block (the trailer is not checked).
std::string gzip_stored(std::string const& text)
{
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    auto const n = static_cast<std::uint16_t>(text.size());
    out += '\x01';
    out += char(n & 0xff);
    out += char(n >> 8);
    out += char(~n & 0xff);
    out += char((~n >> 8) & 0xff);
    out += text;
    out.append(8, '\0');
    return out;
}

test::test_certificate const& ca()
{
    static test::test_certificate const c("quillon tracker test CA", nullptr);
    return c;
}

struct outcome
{
    error_code ec;
    int status = -1;
    std::string body;
};

struct http_fixture : ::testing::Test
{
    http_fixture()
    {
        resolver.hosts["tracker.test"] = {boost::asio::ip::make_address("127.0.0.1")};
        resolver.hosts["other.test"] = {boost::asio::ip::make_address("127.0.0.1")};
        resolver.hosts["both.test"] = {boost::asio::ip::make_address("127.0.0.1"),
                                       boost::asio::ip::make_address("::1")};
        client_tls.set_verify_mode(boost::asio::ssl::verify_peer);
        error_code ec;
        aux::ssl::set_trust_certificate(client_tls.native_handle(), ca().pem().certificate, ec);
        EXPECT_FALSE(ec);
    }

    // A server context with a certificate from the test CA for alt_names.
    void use_server_certificate(char const* alt_names)
    {
        auto const p = test::test_certificate("server", alt_names, &ca()).pem();
        server_tls.use_certificate(boost::asio::buffer(p.certificate), boost::asio::ssl::context::pem);
        server_tls.use_private_key(boost::asio::buffer(p.key), boost::asio::ssl::context::pem);
    }

    std::shared_ptr<http_connection> make(int max_size = 1024 * 1024, http_connection::endpoint_filter filter = {},
                                          http_connection::hostname_filter hostname_filter = {})
    {
        return std::make_shared<http_connection>(
            ioc, resolver,
            [this](error_code const& ec, http_parser const& p, std::span<char const> body, http_connection&) {
                outcomes.push_back(
                    {ec, p.header_finished() ? p.status_code() : -1, std::string(body.data(), body.size())});
            },
            max_size, http_connection::connect_handler{}, std::move(filter), std::move(hostname_filter), &client_tls);
    }

    // Runs the loop until an outcome arrived (or 10 s passed).
    outcome fetch(std::string const& url, time_duration timeout = 5s, proxy_settings const* ps = nullptr,
                  std::string const& user_agent = {}, std::string const& auth = {}, int max_size = 1024 * 1024)
    {
        auto c = make(max_size);
        c->get(url, timeout, ps, 5, user_agent, {}, {}, auth);
        EXPECT_TRUE(outcomes.empty()) << "the handler ran inside get()";
        EXPECT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
        c->close(true);
        return outcomes.empty() ? outcome{} : outcomes.front();
    }

    void run_for(time_duration d) { tracker_test::run_for(ioc, d); }

    boost::asio::io_context ioc;
    scripted_resolver resolver{ioc};
    boost::asio::ssl::context client_tls{boost::asio::ssl::context::tls_client};
    boost::asio::ssl::context server_tls{boost::asio::ssl::context::tls_server};
    std::vector<outcome> outcomes;
};

TEST_F(http_fixture, requests_are_written_byte_for_byte)
{
    struct row
    {
        char const* name;
        char const* host;
        std::string path;
        std::string user_agent;
        std::string auth;
        std::string expected_tail; // after "Host: ...\r\n"
        std::string expected_path;
    };
    std::vector<row> const rows = {
        {"path and query with a user agent", "127.0.0.1", "/path?x=1", "quillon/test", "",
         "User-Agent: quillon/test\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n", "/path?x=1"},
        {"no user agent, a host name", "tracker.test", "/a", "", "",
         "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n", "/a"},
        {"no path", "tracker.test", "", "", "", "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n", "/"},
        {"auth argument", "tracker.test", "/a", "", "user:secret",
         "Accept-Encoding: gzip\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\nConnection: close\r\n\r\n", "/a"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        scripted_http_server server({{ok_reply("hello")}});
        outcomes.clear();
        auto const got = fetch(local_url(server.port(), r.path, r.host), 5s, nullptr, r.user_agent, r.auth);
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "hello");
        EXPECT_EQ(server.request(0), "GET " + r.expected_path + " HTTP/1.1\r\nHost: " + r.host + ":"
                                         + std::to_string(server.port()) + "\r\n" + r.expected_tail);
    }
}

TEST_F(http_fixture, user_information_in_the_url_wins_over_the_auth_argument)
{
    scripted_http_server server({{ok_reply("")}});
    auto const got = fetch("http://u:p@tracker.test:" + std::to_string(server.port()) + "/", 5s, nullptr, {}, "x:y");
    EXPECT_FALSE(got.ec);
    EXPECT_NE(server.request(0).find("Authorization: Basic dTpw\r\n"), std::string::npos) << server.request(0);
}

TEST_F(http_fixture, replies_of_every_shape_are_delivered_whole)
{
    struct row
    {
        char const* name;
        std::string reply;
        bool expect_eof;
        std::string body;
    };
    std::vector<row> const rows = {
        {"content length", ok_reply("hello"), false, "hello"},
        {"chunked with a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3;x=y\r\n a!\r\n0\r\nT: v\r\n\r\n", false,
         "hello a!"},
        {"100-continue first", "HTTP/1.1 100 Continue\r\n\r\n" + ok_reply("abc"), false, "abc"},
        {"body up to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", true, "until close"},
        {"closed in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true, "partial"},
        {"surplus after the body", ok_reply("abc") + "garbage", false, "abc"},
        {"an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, "nope"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        scripted_http_server server({{r.reply}});
        outcomes.clear();
        auto const got = fetch(local_url(server.port(), "/"));
        EXPECT_EQ(got.ec, r.expect_eof ? error_code(boost::asio::error::eof) : error_code()) << got.ec.message();
        EXPECT_EQ(got.body, r.body);
    }
}

TEST_F(http_fixture, a_malformed_reply_is_an_invalid_header)
{
    scripted_http_server server({{"HTTP/1.1 2x0 OK\r\n\r\n"}});
    EXPECT_EQ(fetch(local_url(server.port(), "/")).ec, error_code(errors::http_parse_error));
}

TEST_F(http_fixture, refused_urls_fail_posted_and_send_nothing)
{
    scripted_http_server server({{ok_reply("")}});
    std::string const port = std::to_string(server.port());
    struct row
    {
        char const* name;
        std::string url;
        error_code expected;
    };
    std::vector<row> const rows = {
        {"CR LF in the path", "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1", errors::unsupported_url_protocol},
        {"a blank in the query", "http://127.0.0.1:" + port + "/a?b c", errors::unsupported_url_protocol},
        {"a NUL byte", std::string("http://127.0.0.1:") + port + "/a" + std::string(1, '\0'),
         errors::unsupported_url_protocol},
        {"DEL", "http://127.0.0.1:" + port + "/\x7f", errors::unsupported_url_protocol},
        {"upper-case scheme", "HTTP://127.0.0.1:" + port + "/", errors::unsupported_url_protocol},
        {"another scheme", "ftp://127.0.0.1:" + port + "/", errors::unsupported_url_protocol},
        {"no scheme", "127.0.0.1/announce", errors::unsupported_url_protocol},
        {"bad host", "http://bad_host:" + port + "/", errors::invalid_hostname},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        outcomes.clear();
        EXPECT_EQ(fetch(r.url).ec, r.expected);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(http_fixture, the_hostname_filter_refuses_with_the_idna_error)
{
    auto c = make(1024, {}, [](http_connection&, std::string_view host) { return host != "xn--bcher-kva.test"; });
    c->get("http://xn--bcher-kva.test/announce", 5s);
    ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes.front().ec, error_code(errors::blocked_by_idna));
    EXPECT_EQ(resolver.lookups, 0);
}

TEST_F(http_fixture, redirects_are_followed_keeping_auth_only_within_the_origin)
{
    scripted_http_server other({{ok_reply("there")}});
    std::string const elsewhere = local_url(other.port(), "/elsewhere", "other.test");
    scripted_http_server server({{redirect_to("/next?q=1")}, {redirect_to("second")}, {redirect_to(elsewhere)}});

    auto const got = fetch(local_url(server.port(), "/dir/first", "tracker.test"), 5s, nullptr, {}, "user:pw");
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.body, "there");

    std::string const auth = "Authorization: Basic dXNlcjpwdw==\r\n";
    EXPECT_EQ(server.request(0).substr(0, 20), "GET /dir/first HTTP/");
    EXPECT_EQ(server.request(1).substr(0, 20), "GET /next?q=1 HTTP/1");
    EXPECT_EQ(server.request(2).substr(0, 20), "GET /second HTTP/1.1");
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(server.request(i).find(auth), std::string::npos) << i;
    EXPECT_EQ(other.request(0).substr(0, 19), "GET /elsewhere HTTP");
    EXPECT_EQ(other.request(0).find("Authorization"), std::string::npos) << other.request(0);
}

TEST_F(http_fixture, the_sixth_redirect_is_delivered_as_it_is)
{
    std::vector<exchange> script;
    for (int i = 0; i < 6; ++i) script.push_back({redirect_to("/r" + std::to_string(i))});
    scripted_http_server server(script);
    auto const got = fetch(local_url(server.port(), "/"));
    EXPECT_FALSE(got.ec);
    EXPECT_EQ(got.status, 302);
    EXPECT_EQ(server.connections(), 6);
}

TEST_F(http_fixture, redirect_failures)
{
    struct row
    {
        char const* name;
        std::string reply;
        error_code expected;
    };
    std::vector<row> const rows = {
        {"no location", "HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", errors::http_missing_location},
        {"CR-free header injection through a blank", redirect_to("/a b"), errors::unsupported_url_protocol},
        {"a control byte in the location", redirect_to("/a\x01"), errors::unsupported_url_protocol},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        scripted_http_server server({{r.reply}, {ok_reply("must not be asked")}});
        outcomes.clear();
        EXPECT_EQ(fetch(local_url(server.port(), "/")).ec, r.expected);
        EXPECT_EQ(server.connections(), 1);
    }
}

TEST_F(http_fixture, the_size_limit_counts_the_whole_reply)
{
    int const limit = 10000;
    std::string const head = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // Exactly the limit, head included.
    std::string const body(std::size_t(limit) - head.size() - 4 - 4, 'x');
    ASSERT_EQ(std::to_string(body.size()).size(), 4u);
    std::string const exact = head + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(exact.size(), std::size_t(limit));
    {
        scripted_http_server server({{exact}});
        auto const got = fetch(local_url(server.port(), "/"), 5s, nullptr, {}, {}, limit);
        EXPECT_FALSE(got.ec);
        EXPECT_EQ(got.body, body);
    }
    {
        outcomes.clear();
        scripted_http_server server({{head + "20000\r\n\r\n" + std::string(12000, 'y')}});
        auto const got = fetch(local_url(server.port(), "/"), 5s, nullptr, {}, {}, limit);
        EXPECT_EQ(got.ec, std::make_error_code(std::errc::file_too_large));
        EXPECT_TRUE(got.body.empty());
    }
}

TEST_F(http_fixture, gzip_bodies_are_inflated)
{
    std::string const text = "d8:intervali1800ee";
    for (char const* encoding : {"gzip", "x-gzip"})
    {
        SCOPED_TRACE(encoding);
        scripted_http_server server(
            {{ok_reply(gzip_stored(text), std::string("Content-Encoding: ") + encoding + "\r\n")}});
        outcomes.clear();
        auto const got = fetch(local_url(server.port(), "/"));
        EXPECT_FALSE(got.ec);
        EXPECT_EQ(got.body, text);
    }
}

TEST_F(http_fixture, a_broken_gzip_body_is_one_outcome_with_the_raw_body)
{
    std::string const raw = "this is not gzip";
    scripted_http_server server({{ok_reply(raw, "Content-Encoding: gzip\r\n")}});
    auto c = make();
    c->get(local_url(server.port(), "/"), 300ms);
    ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
    EXPECT_STREQ(outcomes.front().ec.category().name(), "gzip error");
    EXPECT_EQ(outcomes.front().body, raw);
    // Past the completion time-out: nothing more arrives.
    run_for(600ms);
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(http_fixture, a_silent_server_times_out)
{
    scripted_http_server server({{""}});
    auto const start = clock_type::now();
    auto const got = fetch(local_url(server.port(), "/"), 300ms);
    EXPECT_EQ(got.ec, error_code(errors::timed_out));
    EXPECT_GE(clock_type::now() - start, 300ms);
}

TEST_F(http_fixture, a_slow_lookup_has_twice_the_time_out)
{
    scripted_http_server server({{ok_reply("late")}});
    resolver.delay = 450ms;
    auto const got = fetch(local_url(server.port(), "/", "tracker.test"), 300ms);
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.body, "late");

    outcomes.clear();
    resolver.delay = 900ms;
    EXPECT_EQ(fetch(local_url(server.port(), "/", "tracker.test"), 300ms).ec, error_code(errors::timed_out));
}

TEST_F(http_fixture, an_i2p_name_lookup_has_four_times_the_time_out_not_eight)
{
    // The bridge is never opened, so the lookup of the short name waits for ever; only the
    // resolver's own lookups get twice the time.
    i2p_connection i2p(ioc);
    auto c = make();
    auto const start = clock_type::now();
    // Four times 500 ms against eight: a loaded machine's late timer stays well inside the gap.
    c->get("http://tracker.i2p/announce", 500ms, nullptr, 5, {}, {}, {}, {}, &i2p);
    ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
    auto const waited = clock_type::now() - start;
    EXPECT_EQ(outcomes.front().ec, error_code(errors::timed_out));
    EXPECT_GE(waited, 2s);
    EXPECT_LT(waited, 4s);
    c->close(true);
}

TEST_F(http_fixture, a_refused_endpoint_fails_over_to_the_next)
{
    // Nothing listens on [::1] at the server's port; the endpoints are tried in random order.
    for (int round = 0; round < 4; ++round)
    {
        scripted_http_server server({{ok_reply("v4")}});
        outcomes.clear();
        auto const got = fetch(local_url(server.port(), "/", "both.test"));
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.body, "v4");
    }
}

TEST_F(http_fixture, a_later_endpoint_goes_out_from_the_bind_address_too)
{
    // Two addresses refuse, in random order with the one that answers; every attempt is bound.
    resolver.hosts["three.test"] = {boost::asio::ip::make_address("127.0.0.2"),
                                    boost::asio::ip::make_address("127.0.0.3"),
                                    boost::asio::ip::make_address("127.0.0.1")};
    auto const bind_ip = boost::asio::ip::make_address("127.0.0.5");
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        scripted_http_server server({{ok_reply("bound")}});
        outcomes.clear();
        auto c = make();
        c->get(local_url(server.port(), "/", "three.test"), 5s, nullptr, 5, {}, http_bind_info{{}, bind_ip});
        ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
        c->close(true);
        EXPECT_FALSE(outcomes.front().ec) << outcomes.front().ec.message();
        auto const seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].from.address(), bind_ip);
    }
}

TEST_F(http_fixture, each_silent_endpoint_gets_its_own_time_limit)
{
    scripted_http_server v4({{""}});
    scripted_http_server v6({{""}}, "::1", nullptr, v4.port());
    auto const start = clock_type::now();
    auto const got = fetch(local_url(v4.port(), "/", "both.test"), 300ms);
    EXPECT_EQ(got.ec, error_code(errors::timed_out));
    EXPECT_GE(clock_type::now() - start, 600ms);
    EXPECT_EQ(v4.connections(), 1);
    EXPECT_EQ(v6.connections(), 1);
}

TEST_F(http_fixture, an_endpoint_filter_that_empties_the_list_ends_quietly)
{
    scripted_http_server server({{ok_reply("")}});
    auto c = make(1024, [](http_connection&, std::vector<boost::asio::ip::tcp::endpoint>& eps) { eps.clear(); });
    c->get(local_url(server.port(), "/"), 300ms);
    run_for(700ms);
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(http_fixture, https_verifies_the_server_and_sends_the_request_inside)
{
    use_server_certificate("DNS:tracker.test");
    {
        exchange x{ok_reply("secret")};
        x.tls = true;
        scripted_http_server server({x}, "127.0.0.1", &server_tls);
        auto const got = fetch(local_url(server.port(), "/announce", "tracker.test", "https"));
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.body, "secret");
        EXPECT_EQ(server.request(0), "GET /announce HTTP/1.1\r\nHost: tracker.test:" + std::to_string(server.port())
                                         + "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
    }
    {
        // The certificate names tracker.test, not other.test.
        exchange x{ok_reply("secret")};
        x.tls = true;
        scripted_http_server server({x}, "127.0.0.1", &server_tls);
        outcomes.clear();
        auto const got = fetch(local_url(server.port(), "/announce", "other.test", "https"));
        EXPECT_TRUE(got.ec);
        EXPECT_TRUE(got.body.empty());
    }
}

TEST_F(http_fixture, https_without_a_tls_context_is_refused)
{
    scripted_http_server server({{ok_reply("")}});
    auto c = std::make_shared<http_connection>(
        ioc, resolver,
        [this](error_code const& ec, http_parser const&, std::span<char const>, http_connection&) {
            outcomes.push_back({ec});
        },
        1024);
    c->get(local_url(server.port(), "/", "127.0.0.1", "https"), 5s);
    ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
    EXPECT_EQ(outcomes.front().ec, error_code(errors::unsupported_url_protocol));
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(http_fixture, a_plain_request_through_an_http_proxy_names_the_whole_url)
{
    scripted_http_server proxy({{ok_reply("via proxy")}, {ok_reply("")}});
    proxy_settings ps;
    ps.type = settings_pack::http_pw;
    ps.hostname = "127.0.0.1";
    ps.port = proxy.port();
    ps.username = "proxyuser";
    ps.password = "proxypass";

    auto const got = fetch("http://tracker.test/announce?x=1", 5s, &ps, "ua");
    EXPECT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.body, "via proxy");
    EXPECT_EQ(proxy.request(0), "GET http://tracker.test/announce?x=1 HTTP/1.1\r\n"
                                "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n"
                                "Host: tracker.test\r\nUser-Agent: ua\r\nAccept-Encoding: gzip\r\n"
                                "Connection: close\r\n\r\n");

    // Without a password no proxy authorization; a port not the scheme's default is kept.
    ps.type = settings_pack::http;
    outcomes.clear();
    EXPECT_FALSE(fetch("http://tracker.test:8080/a", 5s, &ps).ec);
    EXPECT_EQ(proxy.request(1), "GET http://tracker.test:8080/a HTTP/1.1\r\nHost: tracker.test:8080\r\n"
                                "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n");
}

TEST_F(http_fixture, https_through_an_http_proxy_goes_through_a_tunnel)
{
    use_server_certificate("DNS:tracker.test");
    struct row
    {
        char const* name;
        bool proxy_hostnames;
        std::string url;
        std::string target;
        std::string host_header;
    };
    std::vector<row> const rows = {
        {"default port", true, "https://tracker.test/announce", "tracker.test:443", "tracker.test"},
        {"port 80 over TLS", false, "https://tracker.test:80/announce", "tracker.test:80", "tracker.test:80"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        exchange x{ok_reply("tunnelled")};
        x.tunnel = true;
        x.tls = true;
        scripted_http_server proxy({x}, "127.0.0.1", &server_tls);
        proxy_settings ps;
        ps.type = settings_pack::http_pw;
        ps.hostname = "127.0.0.1";
        ps.port = proxy.port();
        ps.username = "u";
        ps.password = "p";
        ps.proxy_hostnames = r.proxy_hostnames;

        outcomes.clear();
        auto const got = fetch(r.url, 5s, &ps);
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.body, "tunnelled");
        auto const seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].connect_head.substr(0, 8 + r.target.size()), "CONNECT " + r.target);
        EXPECT_EQ(seen[0].request, "GET /announce HTTP/1.1\r\nHost: " + r.host_header
                                       + "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(resolver.lookups, 0) << "the proxy resolves the tracker";
    }
}

TEST_F(http_fixture, socks5_carries_the_host_name_or_the_looked_up_address)
{
    struct row
    {
        char const* name;
        bool proxy_hostnames;
        std::string connect_request;
        int lookups;
    };
    std::vector<row> const rows = {
        {"the proxy resolves", true, std::string("\x05\x01\x00\x03\x0ctracker.test\x1f\x90", 19), 0},
        {"resolved here", false, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1f\x90", 10), 1},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        exchange x{ok_reply("socks")};
        x.socks5 = true;
        scripted_http_server proxy({x});
        proxy_settings ps;
        ps.type = settings_pack::socks5;
        ps.hostname = "127.0.0.1";
        ps.port = proxy.port();
        ps.proxy_hostnames = r.proxy_hostnames;

        outcomes.clear();
        resolver.lookups = 0;
        auto const got = fetch("http://tracker.test:8080/announce", 5s, &ps);
        EXPECT_FALSE(got.ec) << got.ec.message();
        EXPECT_EQ(got.body, "socks");
        auto const seen = proxy.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].connect_head, r.connect_request);
        EXPECT_EQ(seen[0].request, "GET /announce HTTP/1.1\r\nHost: tracker.test:8080\r\nAccept-Encoding: gzip\r\n"
                                   "Connection: close\r\n\r\n");
        EXPECT_EQ(resolver.lookups, r.lookups);
    }
}

TEST_F(http_fixture, a_socket_that_cannot_be_set_up_fails_posted_before_any_lookup)
{
    // The socket is set up inside get(), which must still not run the handler, and before the
    // lookup, whose error would hide the setup's. No interface here holds the bind address, and TLS
    // takes no host name longer than 255 bytes; the resolver knows neither long name.
    scripted_http_server proxy({{ok_reply("")}});
    proxy_settings socks;
    socks.type = settings_pack::socks5;
    socks.hostname = "127.0.0.1";
    socks.port = proxy.port();
    socks.proxy_hostnames = true;
    std::string const long_host = std::string(300, 'a') + ".test";
    error_code const no_such_address(EADDRNOTAVAIL, boost::system::system_category());
    struct row
    {
        char const* name;
        std::string url;
        proxy_settings const* ps;
        std::optional<http_bind_info> bind;
        std::optional<error_code> expected;
    };
    row const rows[] = {
        {"a bind address of no interface", "http://tracker.test/announce", nullptr,
         http_bind_info{{}, boost::asio::ip::make_address("192.0.2.1")}, no_such_address},
        {"a bind address of no interface, the host unknown", "http://unknown.test/announce", nullptr,
         http_bind_info{{}, boost::asio::ip::make_address("192.0.2.1")}, no_such_address},
        {"a TLS host name too long, looked up here", "https://" + long_host + "/announce", nullptr, std::nullopt,
         std::nullopt},
        {"a TLS host name too long, the proxy resolving", "https://" + long_host + "/announce", &socks, std::nullopt,
         std::nullopt},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        outcomes.clear();
        resolver.lookups = 0;
        auto c = make();
        c->get(r.url, 5s, r.ps, 5, {}, r.bind);
        EXPECT_TRUE(outcomes.empty()) << "the handler ran inside get()";
        ASSERT_TRUE(tracker_test::run_until(ioc, [&] { return !outcomes.empty(); }));
        EXPECT_TRUE(outcomes.front().ec);
        EXPECT_NE(outcomes.front().ec, boost::asio::error::host_not_found);
        if (r.expected)
        {
            EXPECT_EQ(outcomes.front().ec, *r.expected);
        }
        EXPECT_EQ(resolver.lookups, 0);
        c->close(true);
    }
    EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(http_fixture, close_twice_or_before_a_request_changes_nothing)
{
    auto idle = make();
    idle->close();
    idle->close(true);

    scripted_http_server server({{""}});
    auto c = make();
    c->get(local_url(server.port(), "/"), 5s);
    run_for(100ms);
    c->close();
    c->close(true);
    run_for(200ms);
    EXPECT_TRUE(outcomes.empty());
}

} // namespace
