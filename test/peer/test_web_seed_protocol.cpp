// The web seed exchange fed as bytes: golden GET texts for the URL forms and settings, blocks split
// at pieces and files, and a table of responses with what each leaves behind.
#include "quillon/aux/web_seed_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/web_seed.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_info.hpp"
#include "support/metadata_fixtures.hpp"

namespace quillon::aux {
namespace {

using test::dict;
using test::fields;
using test::list;
using test::num;
using test::str;

constexpr int kib = 1024;

// Stands in for the connection around the protocol. Each callback stores its arguments or adds to
// a running total and none calls back into the protocol, so a test can feed bytes first and
// compare afterwards what they left behind.
struct web_seed_recorder final : web_seed_sink
{
    void received_bytes(int payload_bytes, int protocol_bytes) override
    {
        payload += payload_bytes;
        protocol += protocol_bytes;
    }
    void incoming_piece_fragment(int bytes) override { fragments += bytes; }
    void incoming_piece(peer_request const& r, char const* data) override
    {
        // The string is built with an explicit length because block data may hold zero bytes, as
        // pad data does, and a copy is kept so that the comparison does not depend on how long the
        // caller's buffer lives.
        blocks.emplace_back(r, std::string(data, std::size_t(r.length)));
    }
    void incoming_choke() override { choked = true; }
    // A disable counts as closing too. A disconnect that follows a disable is therefore not
    // recorded, and rows that expect a disabled error can expect closed_with to stay empty.
    bool is_disconnecting() const override { return closed_with.failed() || disabled_with.failed(); }
    void disconnect(error_code const& ec, operation_t, disconnect_severity_t s) override
    {
        // The first close wins: a later one must not replace the error and severity the tests
        // compare.
        if (is_disconnecting()) return;
        closed_with = ec;
        severity = s;
    }
    void disable(error_code const& ec) override { disabled_with = ec; }
    void http_error(int code, std::string const& message, std::optional<int> retry) override
    {
        status = code;
        status_message = message;
        retry_after = retry;
    }
    void redirect(std::string const& to) override { location = to; }
    void send_request(std::string const& text) override { sent += text; }
    // Only counts the request. Nothing is delivered from here, so a test that wants the pad data
    // has to call deliver_padfiles() itself, where it can look at the state in between.
    void post_padfiles() override { ++padfiles_posted; }
    bool should_log(peer_log_alert::direction_t) const override { return true; }
    void peer_log_v(peer_log_alert::direction_t, peer_log_event, char const* format, va_list args) override
    {
        char line[4096];
        // vsnprintf cuts a message at 4095 characters plus the terminator. A test that searches
        // the log for request text needs that text to lie within this length.
        std::vsnprintf(line, sizeof(line), format, args);
        log += line;
        log += '\n';
    }

    std::string sent;
    std::vector<std::pair<peer_request, std::string>> blocks;
    int payload = 0;
    int protocol = 0;
    int fragments = 0;
    bool choked = false;
    error_code closed_with;
    disconnect_severity_t severity{};
    error_code disabled_with;
    int status = 0;
    std::string status_message;
    std::optional<int> retry_after;
    std::string location;
    int padfiles_posted = 0;
    std::string log;
};

// A v1 torrent has one 20-byte SHA-1 digest per piece, so the length of this string sets the piece
// count: 2 pieces give 40 bytes. The digests are filler and match no data, which is enough here
// because the tests compare the delivered blocks themselves. The count must fit the file sizes:
// 72,768 bytes in pieces of 16 KiB need 5.
std::string pieces(int count) { return str(std::string(std::size_t(count) * 20, 'x')); }

// Parses the info dictionary. A parse error is reported with EXPECT, since gtest's ASSERT macros
// cannot be used in a function that returns a value, so the function still returns the pointer
// after a failure.
std::shared_ptr<torrent_info const> load(std::string const& info)
{
    error_code ec;
    std::shared_ptr<torrent_info const> ti = test::parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// One file "a b.bin" of 100,000 bytes in pieces of 64 KiB.
std::shared_ptr<torrent_info const> single_file_torrent()
{
    return load(dict(
        {{"name", str("a b.bin")}, {"length", num(100000)}, {"piece length", num(64 * kib)}, {"pieces", pieces(2)}}));
}

// One entry of a multi-file "files" list. The path is a list of its parts, so ".pad" and "12768"
// name a file in a directory, and an "attr" of "p" marks the entry as a pad file, whose bytes are
// zeros that are not fetched.
std::string file_entry(std::int64_t length, std::vector<std::string> const& path, bool pad = false)
{
    std::vector<std::string> parts;
    for (auto const& p : path) parts.push_back(str(p));
    fields f{{"length", num(length)}, {"path", list(parts)}};
    if (pad) f["attr"] = str("p");
    return dict(f);
}

// "dir/one" 20,000 bytes, a pad file of 12,768 to the 32 KiB boundary, "dir/two #" 40,000 bytes;
// pieces of 16 KiB.
std::shared_ptr<torrent_info const> multi_file_torrent()
{
    std::string const files =
        list({file_entry(20000, {"one"}), file_entry(12768, {".pad", "12768"}, true), file_entry(40000, {"two #"})});
    return load(dict({{"name", str("dir")}, {"files", files}, {"piece length", num(16 * kib)}, {"pieces", pieces(5)}}));
}

// One web seed connection without a socket: the torrent, the seed's lasting state, the settings,
// the recorder and the unread bytes. The protocol comes into being in start(), so a test adjusts
// seed, settings and v2_piece_sizes first, then calls start(), then writes requests and feeds
// responses.
struct exchange
{
    // The flag reads info and not ti, which has been moved from by then. This relies on info being
    // declared before v2_piece_sizes, as members are initialised in the order of their
    // declaration.
    explicit exchange(std::shared_ptr<torrent_info const> ti, std::string url, std::string auth = {})
        : info(std::move(ti)), seed(std::move(url), std::move(auth)), v2_piece_sizes(!info->v1())
    {}

    // Has to run before receive(), which dereferences the optional. The protocol writes its
    // findings, such as redirected restart data and missing files, into the seed held here, where
    // the tests read them.
    web_seed_protocol& start()
    {
        protocol.emplace(sink, seed, info, v2_piece_sizes, settings);
        return *protocol;
    }

    // Appends to the receive buffer and lets the exchange consume what it can.
    void receive(std::string_view bytes)
    {
        buffer += bytes;
        // The return value is the number of bytes at the front that are done with. What is left,
        // such as half a header line, stays at the front and is passed again together with the
        // next bytes.
        int const consumed = protocol->on_receive(buffer);
        buffer.erase(0, std::size_t(consumed));
    }

    std::shared_ptr<torrent_info const> info;
    web_seed_t seed;
    // As the torrent says: pieces end at their file's end.
    bool v2_piece_sizes;
    session_settings settings;
    web_seed_recorder sink;
    std::optional<web_seed_protocol> protocol;
    std::string buffer;
};

// Builds a complete 206 response. The end of a Content-Range is inclusive, hence the -1: 16,384
// bytes from offset 0 give "bytes 0-16383". The total of 1,000,000 is fixed and does not match the
// test files. Each line in extra must bring its own line end, because the blank line that closes
// the header follows directly.
std::string response_206(std::int64_t first, std::string const& body, std::string const& extra = {})
{
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-"
           + std::to_string(first + std::int64_t(body.size()) - 1)
           + "/1000000\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Fills n bytes with a pattern that repeats after 61. As 61 is prime and does not divide a block
// of 16,384 bytes, neighbouring blocks start at different points of the pattern (0, then 36), so
// swapped or shifted data fails the comparison. With the seeds used here no byte is zero, which
// keeps file data apart from pad data.
std::string bytes_pattern(std::size_t n, char seed)
{
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char(seed + char(i % 61));
    return out;
}

// Compares whole request texts, so the order of the headers is checked along with their content.
TEST(web_seed_protocol, golden_requests_for_url_forms_and_settings)
{
    struct row
    {
        char const* name;
        bool multi;
        char const* url;
        int proxy_type;
        char const* expected;
    };
    // Port 443 is dropped from the Host header for https while 8080 is kept for http. The https
    // row also has a proxy configured, yet expects a bare path and no proxy headers, unlike the
    // two plain http rows behind a proxy. Range ends are inclusive, so 16 KiB from offset 0 reads
    // "bytes=0-16383".
    row const rows[] = {
        {"single file, folder URL gets the escaped name", false, "http://example.com/files/", settings_pack::none,
         "GET /files/a%20b.bin HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quillon/2.1.2.0\r\n"
         "Connection: keep-alive\r\nRange: bytes=0-16383\r\n\r\n"},
        {"single file URL used as it is", false, "http://example.com:8080/x.iso", settings_pack::none,
         "GET /x.iso HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: quillon/2.1.2.0\r\n"
         "Connection: keep-alive\r\nRange: bytes=0-16383\r\n\r\n"},
        {"https on its default port, user information as basic auth", false, "https://u:p@example.com:443/x",
         settings_pack::http_pw,
         "GET /x HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quillon/2.1.2.0\r\nAuthorization: Basic dTpw\r\n"
         "Connection: keep-alive\r\nRange: bytes=0-16383\r\n\r\n"},
        {"multi-file URL gets a trailing slash", true, "http://example.com/m", settings_pack::none,
         "GET /m/dir/one HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quillon/2.1.2.0\r\n"
         "Connection: keep-alive\r\nRange: bytes=0-16383\r\n\r\n"},
        {"plain http through an http proxy carries the full URL", false, "http://example.com/files/",
         settings_pack::http,
         "GET http://example.com/files/a%20b.bin HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quillon/2.1.2.0\r\n"
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nRange: bytes=0-16383\r\n\r\n"},
        {"the proxy's credentials go to the proxy", false, "http://example.com/x", settings_pack::http_pw,
         "GET http://example.com/x HTTP/1.1\r\nHost: example.com\r\nUser-Agent: quillon/2.1.2.0\r\n"
         "Proxy-Authorization: Basic cHU6cHA=\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
         "Range: bytes=0-16383\r\n\r\n"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        exchange ex(r.multi ? multi_file_torrent() : single_file_torrent(), r.url);
        ex.settings.set_int(settings_pack::proxy_type, r.proxy_type);
        // The proxy credentials are set for each row, including those with no proxy or a proxy
        // type without a password, so those rows also show that the credentials stay out of the
        // request.
        ex.settings.set_str(settings_pack::proxy_username, "pu");
        ex.settings.set_str(settings_pack::proxy_password, "pp");
        ex.start().write_request({piece_index_t(0), 0, 16 * kib});
        EXPECT_EQ(ex.sink.sent, r.expected);
    }
}

// The first request is written and dropped, and the second is compared in full. By default it has
// neither User-Agent nor Connection; always_send_user_agent brings back the former, but anonymous
// mode outranks that setting.
TEST(web_seed_protocol, user_agent_and_keep_alive_on_the_first_request_only)
{
    struct row
    {
        bool always_send_user_agent;
        bool anonymous;
        char const* second;
    };
    row const rows[] = {
        {false, false, "GET /x HTTP/1.1\r\nHost: h\r\nRange: bytes=16384-32767\r\n\r\n"},
        {true, false, "GET /x HTTP/1.1\r\nHost: h\r\nUser-Agent: quillon/2.1.2.0\r\nRange: bytes=16384-32767\r\n\r\n"},
        {true, true, "GET /x HTTP/1.1\r\nHost: h\r\nRange: bytes=16384-32767\r\n\r\n"},
    };
    for (row const& r : rows)
    {
        exchange ex(single_file_torrent(), "http://h/x");
        ex.settings.set_bool(settings_pack::always_send_user_agent, r.always_send_user_agent);
        ex.settings.set_bool(settings_pack::anonymous_mode, r.anonymous);
        web_seed_protocol& p = ex.start();
        p.write_request({piece_index_t(0), 0, 16 * kib});
        // Without this the recorder would still hold the first request, as send_request() appends.
        ex.sink.sent.clear();
        p.write_request({piece_index_t(0), 16 * kib, 16 * kib});
        EXPECT_EQ(ex.sink.sent, r.second);
    }
}

// The seed has both user information in its URL and an explicit auth string, and the explicit one
// is sent. In the log the values are replaced as a whole, so not even the scheme word "Basic" may
// show up there.
TEST(web_seed_protocol, credentials_are_hidden_in_the_log_and_extra_headers_follow_them)
{
    exchange ex(single_file_torrent(), "http://user:secret@h/x", "Bearer token-1");
    // Extra headers belong to the seed and must be in place before the request is written. They
    // are expected after both authorization headers and before Proxy-Connection.
    ex.seed.extra_headers = {{"X-One", "1"}};
    ex.settings.set_int(settings_pack::proxy_type, settings_pack::http_pw);
    ex.settings.set_str(settings_pack::proxy_password, "proxy-secret");
    ex.start().write_request({piece_index_t(0), 0, 100});
    EXPECT_NE(ex.sink.sent.find("\r\nAuthorization: Bearer token-1\r\nProxy-Authorization: Basic "), std::string::npos);
    EXPECT_NE(ex.sink.sent.find("\r\nX-One: 1\r\nProxy-Connection"), std::string::npos);
    EXPECT_NE(ex.sink.log.find("Authorization: <hidden>\r\nProxy-Authorization: <hidden>\r\nX-One: 1"),
              std::string::npos);
    EXPECT_EQ(ex.sink.log.find("token-1"), std::string::npos);
    EXPECT_EQ(ex.sink.log.find("Basic"), std::string::npos);
}

TEST(web_seed_protocol, a_request_across_a_piece_end_is_split_into_blocks)
{
    exchange ex(single_file_torrent(), "http://h/x");
    web_seed_protocol& p = ex.start();
    // 40 KiB from 8 KiB before the end of piece 0.
    p.write_request({piece_index_t(0), 56 * kib, 40 * kib});
    std::deque<peer_request> const expected{
        {piece_index_t(0), 56 * kib, 8 * kib}, {piece_index_t(1), 0, 16 * kib}, {piece_index_t(1), 16 * kib, 16 * kib}};
    EXPECT_EQ(p.outstanding_requests(), expected);
    EXPECT_NE(ex.sink.sent.find("Range: bytes=57344-98303\r\n"), std::string::npos);
    EXPECT_EQ(p.prefer_contiguous_blocks(), 1024);
}

TEST(web_seed_protocol, a_request_across_files_skips_the_pad_file)
{
    exchange ex(multi_file_torrent(), "http://h/m/");
    web_seed_protocol& p = ex.start();
    // Bytes 16384..49151: the end of "one", the pad file, the start of "two #".
    p.write_request({piece_index_t(1), 0, 32 * kib});
    EXPECT_EQ(ex.sink.sent, "GET /m/dir/one HTTP/1.1\r\nHost: h\r\nUser-Agent: quillon/2.1.2.0\r\n"
                            "Connection: keep-alive\r\nRange: bytes=16384-19999\r\n\r\n"
                            "GET /m/dir/two%20%23 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-16383\r\n\r\n");
    // The fields are file, length and start within the file. "one" has 20000 - 16384 = 3616 bytes
    // left, the pad file covers the 12,768 up to 32 KiB, and "two #" gives the remaining 16,384.
    // The pad file keeps its place in the queue although no GET is sent for it, so that its zeros
    // land between the two responses.
    std::deque<web_seed_protocol::file_request> const expected{
        {file_index_t(0), 3616, 16384}, {file_index_t(1), 12768, 0}, {file_index_t(2), 16384, 0}};
    EXPECT_EQ(p.file_requests(), expected);

    // The pad zeros follow the first file's bytes at once; the second response completes piece 2.
    std::string const one = bytes_pattern(3616, 'a');
    std::string const two = bytes_pattern(16384, 'A');
    // Both responses arrive in one read, so the protocol has to go on from the first to the pad
    // file and then to the second within a single call.
    ex.receive(response_206(16384, one) + response_206(0, two));
    ASSERT_EQ(ex.sink.blocks.size(), 2u);
    EXPECT_EQ(ex.sink.blocks[0].second, one + std::string(12768, '\0'));
    EXPECT_EQ(ex.sink.blocks[1].second, two);
    // The 12,768 pad bytes never crossed the wire and are left out of the payload, though they are
    // part of the first block.
    EXPECT_EQ(ex.sink.payload, 3616 + 16384);
    EXPECT_TRUE(p.file_requests().empty());
    EXPECT_TRUE(ex.buffer.empty());
}

TEST(web_seed_protocol, a_request_of_pad_data_only_sends_nothing)
{
    exchange ex(multi_file_torrent(), "http://h/m/");
    web_seed_protocol& p = ex.start();
    // Bytes 20000..32767 lie in the pad file alone.
    p.write_request({piece_index_t(1), 20000 - 16384, 32 * kib - 20000});
    EXPECT_TRUE(ex.sink.sent.empty());
    EXPECT_EQ(ex.sink.padfiles_posted, 1);
    p.deliver_padfiles();
    ASSERT_EQ(ex.sink.blocks.size(), 1u);
    EXPECT_EQ(ex.sink.blocks[0].second, std::string(32 * kib - 20000, '\0'));
    EXPECT_EQ(ex.sink.payload, 0);
}

TEST(web_seed_protocol, a_redirected_file_is_asked_for_at_its_own_path)
{
    for (int proxy_type : {int(settings_pack::none), int(settings_pack::http)})
    {
        exchange ex(multi_file_torrent(), "http://h/m/");
        // The key is the file's index and the value a path that takes the place of the one built
        // from the torrent. It is set before the request, since the path is chosen when the GET is
        // written.
        ex.seed.redirects[file_index_t(0)] = "/elsewhere/one";
        ex.settings.set_int(settings_pack::proxy_type, proxy_type);
        ex.start().write_request({piece_index_t(0), 0, 100});
        // Cutting at " HTTP" leaves the method and the target, the part of the request line under
        // test.
        EXPECT_EQ(ex.sink.sent.substr(0, ex.sink.sent.find(" HTTP")),
                  proxy_type == settings_pack::http ? "GET http://h/m/elsewhere/one" : "GET /elsewhere/one");
    }
}

TEST(web_seed_protocol, pipelined_responses_in_one_read_and_in_small_pieces)
{
    // Reads of one byte stop at each possible point of headers and bodies, while 100,000 is more
    // than the whole wire and hands over both responses at once.
    for (std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(1000), std::size_t(100000)})
    {
        SCOPED_TRACE(chunk);
        exchange ex(single_file_torrent(), "http://h/x");
        web_seed_protocol& p = ex.start();
        p.write_request({piece_index_t(0), 0, 16 * kib});
        // The last piece has 100000 - 65536 = 34,464 bytes, split into 16,384 + 16,384 + 1,696.
        // With the one block of the first request that makes four.
        p.write_request({piece_index_t(1), 0, 100000 - 64 * kib});
        std::string const first = bytes_pattern(16 * kib, '0');
        std::string const second = bytes_pattern(100000 - 64 * kib, 'a');
        std::string const wire = response_206(0, first) + response_206(64 * kib, second, "Server: tiny\r\n");
        for (std::size_t i = 0; i < wire.size(); i += chunk) ex.receive(std::string_view(wire).substr(i, chunk));
        ASSERT_EQ(ex.sink.blocks.size(), 4u);
        EXPECT_EQ(ex.sink.blocks[0].second, first);
        EXPECT_EQ(ex.sink.blocks[1].second + ex.sink.blocks[2].second + ex.sink.blocks[3].second, second);
        EXPECT_EQ(ex.sink.blocks[3].first, (peer_request{piece_index_t(1), 32 * kib, 100000 - 96 * kib}));
        // Payload and protocol together must equal the wire size however it is cut; a header
        // counted again on a later read would break this sum.
        EXPECT_EQ(ex.sink.payload + ex.sink.protocol, int(wire.size()));
        EXPECT_EQ(ex.sink.fragments, ex.sink.payload);
        EXPECT_EQ(p.server_string(), "tiny");
        EXPECT_EQ(p.num_responses(), 2);
        EXPECT_FALSE(ex.sink.is_disconnecting());
    }
}

TEST(web_seed_protocol, chunked_bodies_count_headers_once)
{
    std::string const body = bytes_pattern(16 * kib, 'k');
    // Chunk sizes are hexadecimal: 1000 is 4,096 and 3000 is 12,288, together the 16,384 bytes
    // asked for. The second size line carries an extension after the semicolon, which must be
    // skipped. The block has to be joined across the two chunks.
    std::string const wire = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-16383/100000\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n1000\r\n"
                             + body.substr(0, 4096) + "\r\n3000;x=y\r\n" + body.substr(4096) + "\r\n0\r\n\r\n";
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(4100), wire.size()})
    {
        SCOPED_TRACE(chunk);
        exchange ex(single_file_torrent(), "http://h/x");
        ex.start().write_request({piece_index_t(0), 0, 16 * kib});
        for (std::size_t i = 0; i < wire.size(); i += chunk) ex.receive(std::string_view(wire).substr(i, chunk));
        ASSERT_EQ(ex.sink.blocks.size(), 1u);
        EXPECT_EQ(ex.sink.blocks[0].second, body);
        EXPECT_EQ(ex.sink.payload, 16 * kib);
        // Size lines, the line ends around chunks and the final empty chunk count as protocol
        // together with the header, so the payload is the bare 16 KiB.
        EXPECT_EQ(ex.sink.protocol, int(wire.size()) - 16 * kib);
        EXPECT_FALSE(ex.sink.is_disconnecting());
    }
}

// Each row runs on a fresh exchange with one request of 16 KiB. closed is the error given to
// disconnect(), disabled the one given to disable(), and a status of 0 means that http_error() was
// not called.
TEST(web_seed_protocol, responses_and_their_outcomes)
{
    std::string const block = bytes_pattern(16 * kib, 'q');
    auto const e = [](errors::error_code_enum v) { return errors::make_error_code(v); };
    struct row
    {
        char const* name;
        std::int32_t request_start;
        std::string wire;
        int blocks;
        error_code closed;
        error_code disabled;
        int status;
    };
    // Two chunked rows sit on either side of the length asked for: hexadecimal 10 brings 16 bytes
    // before the body ends, and 4001 announces 16,385, one too many, so no block is delivered even
    // though its 16,384 bytes are there. The row with another range announces bytes 1-16384
    // against the 0-16383 requested.
    std::vector<row> const rows = {
        {"206 as asked", 0, response_206(0, block), 1, {}, {}, 0},
        {"200 of the whole file from offset 0",
         0,
         "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" + block,
         1,
         {},
         {},
         0},
        {"200 for a range not at offset 0",
         16 * kib,
         "HTTP/1.1 200 OK\r\nContent-Length: 16384\r\n\r\n" + block,
         0,
         e(errors::invalid_range),
         {},
         0},
        {"206 of another range", 0, response_206(1, block), 0, e(errors::invalid_range), {}, 0},
        // An empty answer never becomes a zero-length block: the exchange waits for the body.
        {"200 with an empty body", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, {}, {}, 0},
        {"206 without a range",
         0,
         "HTTP/1.1 206 Partial\r\nContent-Length: 16384\r\n\r\n" + block,
         0,
         {},
         e(errors::invalid_range),
         0},
        {"200 without a length", 0, "HTTP/1.1 200 OK\r\n\r\n" + block, 0, {}, e(errors::no_content_length), 0},
        {"chunked body ending short",
         0,
         "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-16383/9\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n"
             + block.substr(0, 16) + "\r\n0\r\n\r\n",
         0,
         e(errors::invalid_range),
         {},
         0},
        {"chunked body longer than asked",
         0,
         "HTTP/1.1 206 OK\r\nContent-Range: bytes 0-16383/9\r\nTransfer-Encoding: chunked\r\n\r\n4001\r\n" + block
             + "xx",
         0,
         e(errors::invalid_range),
         {},
         0},
        {"not HTTP", 0, "XTTP/1.1 200 OK\r\n\r\n", 0, e(errors::http_parse_error), {}, 0},
        {"a malformed range header",
         0,
         "HTTP/1.1 206 OK\r\nContent-Range: bytes 9-1/9\r\n\r\n",
         0,
         e(errors::http_parse_error),
         {},
         0},
        {"404", 0, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, {}, {}, 404},
        {"redirect without a location",
         0,
         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n",
         0,
         {},
         e(errors::missing_location),
         0},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        exchange ex(single_file_torrent(), "http://h/x");
        ex.start().write_request({piece_index_t(0), r.request_start, 16 * kib});
        ex.receive(r.wire);
        EXPECT_EQ(int(ex.sink.blocks.size()), r.blocks);
        EXPECT_EQ(ex.sink.closed_with, r.closed);
        // severity is compared only for rows that expect a disconnect, as it otherwise keeps its
        // initial value.
        if (r.closed)
        {
            EXPECT_EQ(ex.sink.severity, disconnect_severity::peer_error);
        }
        EXPECT_EQ(ex.sink.disabled_with, r.disabled);
        EXPECT_EQ(ex.sink.status, r.status);
        if (r.blocks > 0)
        {
            EXPECT_EQ(ex.sink.blocks[0].second, block);
        }
    }
}

TEST(web_seed_protocol, an_error_status_marks_the_file_missing_and_passes_retry_after)
{
    exchange ex(multi_file_torrent(), "http://h/m/");
    web_seed_protocol& p = ex.start();
    // Piece 2 starts at 32,768, right behind the pad file, so the request touches file 2 alone.
    p.write_request({piece_index_t(2), 0, 16 * kib});
    ex.receive("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(ex.sink.status, 503);
    EXPECT_EQ(ex.sink.status_message, "Service Unavailable");
    EXPECT_EQ(ex.sink.retry_after, 120);
    // Checked with ASSERT because the bits below are read by file index. One failing file clears
    // its own bit and leaves the others set, so the seed stays usable for file 0.
    ASSERT_EQ(ex.seed.have_files.size(), 3);
    EXPECT_TRUE(ex.seed.have_files.get_bit(file_index_t(0)));
    EXPECT_FALSE(ex.seed.have_files.get_bit(file_index_t(2)));
}

TEST(web_seed_protocol, a_redirect_reports_its_location)
{
    exchange ex(single_file_torrent(), "http://h/x");
    ex.start().write_request({piece_index_t(0), 0, 100});
    std::string const wire = "HTTP/1.1 301 Moved\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n";
    ex.receive(wire);
    EXPECT_EQ(ex.sink.location, "/y");
    // The header of a redirect is protocol as a whole, since no byte of it belongs to a block.
    EXPECT_EQ(ex.sink.protocol, int(wire.size()));
}

// A refused or redirected response is protocol from its first byte to its last, each byte counted
// once: the header the parser counted is not counted again with the body behind it.
TEST(web_seed_protocol, an_error_or_redirect_response_counts_each_byte_once)
{
    struct row
    {
        char const* name;
        std::string wire;
        // Where the wire is cut into two reads; 0 for one read.
        std::size_t split;
    };
    std::string const not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    std::string const found = "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 5\r\n\r\nmoved";
    // The cut at 20 falls inside the status line, after "Not Fou". The cut at 30 falls inside the
    // header, between "Location: " and its value.
    row const rows[] = {
        {"error with a body", not_found, 0},
        {"error whose header comes in two reads", not_found, 20},
        {"redirect with a body", found, 0},
        {"redirect whose header comes in two reads", found, 30},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        exchange ex(single_file_torrent(), "http://h/x");
        ex.start().write_request({piece_index_t(0), 0, 100});
        if (r.split > 0) ex.receive(std::string_view(r.wire).substr(0, r.split));
        // With a split of 0 this passes the whole wire, otherwise the rest after the first read.
        ex.receive(std::string_view(r.wire).substr(r.split));
        EXPECT_TRUE(ex.sink.status == 404 || ex.sink.location == "/y");
        EXPECT_EQ(ex.sink.payload, 0);
        EXPECT_EQ(ex.sink.protocol, int(r.wire.size()));
    }
}

TEST(web_seed_protocol, connection_close_in_the_first_response_ends_keep_alive)
{
    // In the first round the close header comes in the very first response, and the seed is marked
    // as not supporting keep-alive. In the second round one response has already been served on
    // the same connection, so the close still chokes but the mark stays.
    for (int responses : {1, 2})
    {
        exchange ex(single_file_torrent(), "http://h/x");
        web_seed_protocol& p = ex.start();
        p.write_request({piece_index_t(0), 0, 100});
        p.write_request({piece_index_t(0), 100, 100});
        std::string const body = bytes_pattern(100, 'c');
        if (responses == 2) ex.receive(response_206(0, body));
        ex.receive(response_206(responses == 2 ? 100 : 0, body, "Connection: close\r\n"));
        EXPECT_TRUE(ex.sink.choked);
        EXPECT_EQ(ex.seed.supports_keepalive, responses == 2);
    }
}

TEST(web_seed_protocol, an_interrupted_block_is_continued_by_the_next_connection)
{
    exchange ex(single_file_torrent(), "http://h/x");
    web_seed_protocol& p = ex.start();
    p.write_request({piece_index_t(0), 0, 16 * kib});
    std::string const block = bytes_pattern(16 * kib, 'r');
    // The header alone, found by cutting the 16 KiB body off a full response, so that the
    // connection can be broken at a known 5,000 bytes into the block.
    std::string const head = response_206(0, block).substr(0, response_206(0, block).size() - 16 * kib);
    ex.receive(head + block.substr(0, 5000));
    std::int64_t wasted = 0;
    // Moves the partial block into the seed, which outlives the connection. Nothing is wasted
    // because the 5,000 bytes are kept, and the queue is emptied as this connection will not
    // finish it.
    p.save_restart_data(wasted);
    EXPECT_EQ(wasted, 0);
    EXPECT_EQ(ex.seed.restart_request, (peer_request{piece_index_t(0), 0, 16 * kib}));
    EXPECT_EQ(ex.seed.restart_piece.size(), 5000u);
    EXPECT_TRUE(p.outstanding_requests().empty());

    exchange next(ex.info, "http://h/x");
    // Copied before start() and the request, because the saved bytes are used only when a request
    // for the same block is written.
    next.seed = ex.seed;
    web_seed_protocol& q = next.start();
    q.write_request({piece_index_t(0), 0, 16 * kib});
    EXPECT_NE(next.sink.sent.find("Range: bytes=5000-16383\r\n"), std::string::npos);
    // The saved bytes count as progress as soon as the request is written, before any response.
    // The saved request is reset to piece -1 at the same moment, so the bytes cannot be used a
    // second time.
    EXPECT_EQ(next.sink.fragments, 5000);
    EXPECT_EQ(next.seed.restart_request.piece, piece_index_t(-1));
    next.receive(response_206(5000, block.substr(5000)));
    ASSERT_EQ(next.sink.blocks.size(), 1u);
    EXPECT_EQ(next.sink.blocks[0].second, block);
}

TEST(web_seed_protocol, progress_of_the_block_being_received)
{
    exchange ex(single_file_torrent(), "http://h/x");
    web_seed_protocol& p = ex.start();
    EXPECT_FALSE(p.downloading_piece_progress());
    p.write_request({piece_index_t(1), 16 * kib, 16 * kib});
    std::string const wire = response_206(64 * kib + 16 * kib, bytes_pattern(16 * kib, 'p'));
    // The whole header plus 300 bytes of the body, which leaves the block unfinished.
    ex.receive(wire.substr(0, wire.size() - 16 * kib + 300));
    auto const progress = p.downloading_piece_progress();
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->piece_index, piece_index_t(1));
    // The block index counts within the piece: the offset 16 KiB divided by the block size of 16
    // KiB gives 1.
    EXPECT_EQ(progress->block_index, 1);
    EXPECT_EQ(progress->bytes_downloaded, 300);
    EXPECT_EQ(progress->full_block_bytes, 16 * kib);
}

TEST(web_seed_protocol, a_block_of_a_piece_cut_at_its_file_end_is_as_long_as_the_torrent_asks)
{
    // Piece 1 holds the last 3616 bytes of "one", then the pad file.
    struct row
    {
        bool v2_piece_sizes;
        int full_block_bytes;
    } const rows[] = {{false, 16 * kib}, {true, 3616}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.v2_piece_sizes);
        exchange ex(multi_file_torrent(), "http://h/m/");
        // Overrides what the constructor took from the torrent, so one v1 torrent serves both
        // rows. It must happen before start(), which hands the flag to the protocol.
        ex.v2_piece_sizes = r.v2_piece_sizes;
        web_seed_protocol& p = ex.start();
        p.write_request({piece_index_t(1), 0, 3616});
        // Progress exists as soon as a request is outstanding, with no byte received. The request
        // is 3,616 bytes long in both rows, so the different block sizes come from the flag and
        // not from the request.
        auto const progress = p.downloading_piece_progress();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->full_block_bytes, r.full_block_bytes);
    }
}

} // namespace
} // namespace quillon::aux
