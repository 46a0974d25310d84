#include "quillon/parse_url.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace quillon;

TEST(parse_url, components_or_error)
{
    struct row
    {
        std::string url;
        errors::error_code_enum error;
        std::string protocol, auth, hostname;
        int port = -1;
        std::string path;
    };
    auto const ok = errors::no_error;
    row const rows[] = {
        {"http://example.com", ok, "http", "", "example.com", -1, "/"},
        {"http://example.com:8080/announce?x=1#f", ok, "http", "", "example.com", 8080, "/announce?x=1#f"},
        {" \t\nudp://tracker.example:6969", ok, "udp", "", "tracker.example", 6969, "/"},
        {"HTTPS://a.b/", ok, "HTTPS", "", "a.b", -1, "/"},
        {"http://user:pass@host:80/p", ok, "http", "user:pass", "host", 80, "/p"},
        {"http://u:p@[::1]:80/", ok, "http", "u:p", "::1", 80, "/"},
        {"http://[::1]:6881/x", ok, "http", "", "::1", 6881, "/x"},
        {"http://[fe80::1%eth0]/", ok, "http", "", "fe80::1%eth0", -1, "/"},
        {"http://[::1]/a:b", ok, "http", "", "::1", -1, "/a:b"},
        {"http://host:65535", ok, "http", "", "host", 65535, "/"},
        {"http://host:0/", ok, "http", "", "host", 0, "/"},
        {"http://host:00080/", ok, "http", "", "host", 80, "/"},
        {"http://host?q=1", ok, "http", "", "host", -1, "/?q=1"},
        {"http://host#f", ok, "http", "", "host", -1, "/#f"},
        {"http://host/a:b", ok, "http", "", "host", -1, "/a:b"}, // a ':' after the authority is no port
        {"http://host/a@b:c", ok, "http", "", "host", -1, "/a@b:c"},
        {"example.com/x", errors::unsupported_url_protocol},
        {"http:/x", errors::unsupported_url_protocol},
        {"mailto:a@b", errors::unsupported_url_protocol},
        {"http://", errors::invalid_hostname},
        {"http://:80/", errors::invalid_hostname},
        {"http://user@host/p", errors::invalid_hostname}, // a user without ':' is no credential
        {"http://ho_st/", errors::invalid_hostname},
        {"http://h\xc3\xa9/", errors::invalid_hostname},
        {"http://[]/", errors::invalid_hostname},
        {"http://[::1/x", errors::expected_close_bracket_in_address},
        {"http://host:/", errors::invalid_port},
        {"http://host:8a/", errors::invalid_port},
        {"http://host:-1/", errors::invalid_port},
        {"http://host:65536/", errors::invalid_port},
        {"http://10.0.0.1:70000/", errors::invalid_port}, // not port 4464
        {"http://[::1]:99999/", errors::invalid_port},
        {"http://host:2147483648/", errors::invalid_port},
        {"http://host:99999999999999999999/", errors::invalid_port},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.url);
        error_code ec;
        auto const parts = parse_url_components(r.url, ec);
        EXPECT_EQ(ec, r.error == ok ? error_code() : error_code(r.error));
        EXPECT_EQ(parts.port, r.port);
        if (r.error != ok) continue;
        EXPECT_EQ(parts.protocol, r.protocol);
        EXPECT_EQ(parts.auth, r.auth);
        EXPECT_EQ(parts.hostname, r.hostname);
        EXPECT_EQ(parts.path, r.path);
    }
}

TEST(parse_url, tracker_url_validation)
{
    struct row
    {
        std::string url;
        bool valid;
    };
    row const rows[] = {
        {"http://t.example/announce", true},
        {"HTTP://t.example/announce", true},
        {"https://t.example:443/a?passkey=1", true},
        {"udp://t.example:6969", true},
        {"ws://t.example/", true},
        {"wss://t.example", true},
        {"http://t.example/\xc3\xa9", true},
        {"", false},
        {"ftp://t.example/", false},
        {"httpx://t.example/", false},
        {"http://t.example/a b", false},
        {"http://t.example/\x7f", false},
        {"http://t.example/\t", false},
        {"http://t_x/", false},
        {"http://t.example:x/", false},
    };
    for (auto const& r : rows) EXPECT_EQ(validate_tracker_url(r.url), r.valid) << r.url;
}

TEST(parse_url, idna_labels)
{
    EXPECT_TRUE(is_idna("www.XN--bcher-kva.example"));
    EXPECT_TRUE(is_idna("xn--"));
    EXPECT_FALSE(is_idna("xn-.example"));
    EXPECT_FALSE(is_idna("abxn--c.example"));
    EXPECT_FALSE(is_idna("example.com"));
    EXPECT_FALSE(is_idna(""));
}

TEST(parse_url, i2p_hosts_are_case_sensitive)
{
    EXPECT_TRUE(is_i2p_url("http://x.i2p/a"));
    EXPECT_TRUE(is_i2p_url("http://.i2p"));
    EXPECT_FALSE(is_i2p_url("http://x.I2P/a"));
    EXPECT_FALSE(is_i2p_url("http://i2p/"));
    EXPECT_FALSE(is_i2p_url("x.i2p"));
}

TEST(parse_url, announce_keys_in_query)
{
    EXPECT_FALSE(query_has_announce_key(""));
    EXPECT_FALSE(query_has_announce_key("passkey=abc&x=event"));
    EXPECT_TRUE(query_has_announce_key("a=1&INFO_HASH=2"));
    EXPECT_TRUE(query_has_announce_key("a=1&&port=5"));
    EXPECT_TRUE(query_has_announce_key("key"));
}

TEST(parse_url, host_port_defaults_and_origins)
{
    auto const https = parse_url_host_port("HTTPS://Host/");
    EXPECT_EQ(https.protocol, "HTTPS");
    EXPECT_EQ(https.hostname, "Host");
    EXPECT_EQ(https.port, 443);
    EXPECT_EQ(parse_url_host_port("udp://h").port, 80);
    EXPECT_EQ(parse_url_host_port("http://h:81").port, 81);
    EXPECT_EQ(parse_url_host_port("http://h_x/").hostname, "");

    EXPECT_TRUE(same_origin("http://H:80/a", "HTTP://h/b"));
    EXPECT_TRUE(same_origin("https://h/a", "https://h:443/b"));
    EXPECT_FALSE(same_origin("http://h/", "https://h/"));
    EXPECT_FALSE(same_origin("http://h:81/", "http://h/"));
    EXPECT_FALSE(same_origin("bad", "bad"));
}

TEST(parse_url, base_and_path)
{
    error_code ec;
    EXPECT_EQ(url_base_and_path("http://h:80/a/b?c", ec),
              std::make_pair(std::string("http://h:80"), std::string("/a/b?c")));
    EXPECT_EQ(url_base_and_path("http://h", ec), std::make_pair(std::string("http://h"), std::string()));
    EXPECT_FALSE(ec);
    EXPECT_EQ(url_base_and_path("h/a", ec), std::make_pair(std::string("h/a"), std::string()));
    EXPECT_EQ(ec, errors::unsupported_url_protocol);
}

TEST(parse_url, resolve_relative)
{
    struct row
    {
        std::string referrer, location, expected;
    };
    row const rows[] = {
        {"http://h/a/b?x", "c", "http://h/a/c"},
        {"http://h/a/b?x", "/c", "http://h/c"},
        {"http://h/a/b?x", "?y", "http://h/a/b?y"},
        {"http://h/a/b?x", "#f", "http://h/a/b?x#f"},
        {"http://h/a/b?x", "", "http://h/a/b?x"},
        {"http://h/a/b?x", "https://o:1/z", "https://o:1/z"},
        {"http://h/a/b?x", "//o/z", "http://h//o/z"}, // stays on this server
        {"http://h/a#frag", "#g", "http://h/a#g"},
        {"http://h", "c", "http://h/c"},
        {"http://h", "/c", "http://h/c"},
        {"http://h?q", "/c", "http://h/c"},
        {"http://h", "?y", "http://h?y"},
        {"http://h/dir/", "c", "http://h/dir/c"},
        {"no-scheme", "c", "c"},
    };
    for (auto const& r : rows)
        EXPECT_EQ(resolve_relative_url(r.referrer, r.location), r.expected) << r.referrer << " + " << r.location;
}
