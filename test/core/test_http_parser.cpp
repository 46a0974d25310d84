/*
 * Drives an incremental HTTP parser with requests, responses and chunked bodies and checks what it
 * reports. The caller keeps one growing buffer and passes it from its start on each call; the
 * parser remembers how far it has read and returns how many new bytes were payload and how many
 * protocol. Most tests go through feed, which adds up these counts, so a message split at
 * different points can be compared with one read at once. The parser's views point into the
 * buffer, so it has to outlive their use.
 */
#include "quillon/aux/http_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using quillon::aux::http_parser;

namespace {

struct feed_result
{
    int payload = 0;
    int protocol = 0;
    bool error = false;
};

// Feeds msg whole, or growing by step bytes per call, from one buffer as a connection would.
feed_result feed(http_parser& p, std::string_view msg, std::size_t step = 0)
{
    feed_result r;
    if (step == 0) step = msg.size();
    // Each span starts at msg.data() again; only its end moves. Steps of 7 over a 17-byte message
    // give calls with 7, 14 and 17 bytes. The break comes after the call with the full length, so
    // an empty message still gets one call.
    for (std::size_t n = std::min(step, msg.size());; n = std::min(n + step, msg.size()))
    {
        auto const [payload, protocol] = p.incoming(std::span<char const>(msg.data(), n), r.error);
        r.payload += payload;
        r.protocol += protocol;
        if (n == msg.size()) break;
    }
    return r;
}

std::string body_of(http_parser const& p)
{
    auto const b = p.get_body();
    return std::string(b.data(), b.size());
}

} // namespace

TEST(http_parser, whole_and_byte_by_byte_give_the_same_message)
{
    std::string_view const msg = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v \r\n\r\nhello";
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(7)})
    {
        http_parser p;
        auto const r = feed(p, msg, step);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(p.status_code(), 200);
        EXPECT_EQ(p.message(), "OK");
        EXPECT_EQ(p.protocol(), "HTTP/1.1");
        EXPECT_EQ(p.content_length(), 5);
        // Spaces before the value are skipped, the one after it is kept, and the lower-case name
        // finds X-A.
        EXPECT_EQ(p.header("x-a"), "v ");
        EXPECT_EQ(body_of(p), "hello");
        EXPECT_TRUE(p.finished());
        EXPECT_EQ(r.payload, 5) << step;
        EXPECT_EQ(r.payload + r.protocol, int(msg.size())) << step;
    }
}

TEST(http_parser, a_split_status_line_counts_every_new_byte_as_protocol)
{
    std::string_view const msg = "HTTP/1.1 200 OK\r\n";
    http_parser p;
    bool error = false;
    auto const first = p.incoming(std::span<char const>(msg.data(), 6), error);
    // Six bytes hold no complete line: they count as protocol at once, the status stays at -1, and
    // the second call counts 17 - 6 = 11 although it is given the whole line again.
    EXPECT_EQ(first, std::make_pair(0, 6));
    EXPECT_EQ(p.status_code(), -1);
    auto const second = p.incoming(std::span<char const>(msg.data(), msg.size()), error);
    EXPECT_EQ(second, std::make_pair(0, int(msg.size()) - 6));
    EXPECT_EQ(p.status_code(), 200);
}

TEST(http_parser, interim_continue_keeps_its_fields)
{
    std::string_view const msg = "HTTP/1.1 100 Continue\r\nX-First: 1\r\n\r\n"
                                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    for (std::size_t step : {std::size_t(0), std::size_t(1)})
    {
        http_parser p;
        auto const r = feed(p, msg, step);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(p.status_code(), 200);
        // The field came with the 100 head, yet it can still be read once the 200 head has
        // replaced the status.
        EXPECT_EQ(p.header("x-first"), "1");
        EXPECT_TRUE(p.finished());
        EXPECT_EQ(r.protocol, int(msg.size()));
    }
}

TEST(http_parser, malformed_heads_are_errors)
{
    // Some of these are well-formed numbers: 2147483648 is one more than a 32-bit int holds,
    // 9223372036854775807 is the largest signed 64-bit value and is refused although it fits, and
    // the range 100-99 ends before it starts.
    for (std::string_view msg : {
             "HTTP/1.1 2x0 OK\r\n",
             "HTTP/1.1 -5 OK\r\n",
             "HTTP/1.1 2147483648 OK\r\n",
             "HTTP/1.1  OK\r\n",
             "\n",
             "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n",
             "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n",
             "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n",
             "HTTP/1.1 206 OK\r\nContent-Range: bytes 100-99/1000\r\n",
             "HTTP/1.1 206 OK\r\nContent-Range: bytes x-99\r\n",
             "HTTP/1.1 206 OK\r\nContent-Range: bytes 5\r\n",
             "HTTP/1.1 206 OK\r\nContent-Range: bytes 5-\r\n",
         })
    {
        http_parser p;
        bool error = false;
        p.incoming(std::span<char const>(msg.data(), msg.size()), error);
        EXPECT_TRUE(error) << msg;
        // Later bytes only raise the flag again; the same length is not looked at.
        bool again = false;
        std::string longer(msg);
        longer += "x";
        EXPECT_EQ(p.incoming(std::span<char const>(longer.data(), longer.size()), again), std::make_pair(0, 0));
        EXPECT_TRUE(again);
        bool same = false;
        p.incoming(std::span<char const>(longer.data(), longer.size()), same);
        EXPECT_FALSE(same);
    }
}

TEST(http_parser, lower_case_http_is_a_request_line)
{
    http_parser p;
    feed(p, "http/1.1 200 OK\r\n\r\n");
    // The line is split by position into method, path and protocol, so 200 becomes the path. A
    // request reports status 0, while -1 stands for no first line read yet.
    EXPECT_EQ(p.method(), "http/1.1");
    EXPECT_EQ(p.path(), "200");
    EXPECT_EQ(p.protocol(), "OK");
    EXPECT_EQ(p.status_code(), 0);
    EXPECT_EQ(p.content_length(), 0);
}

TEST(http_parser, request_lines_and_repeated_fields)
{
    http_parser p;
    auto const r = feed(p, "BT-SEARCH * HTTP/1.1\r\nInfohash: aa\r\nInfohash: bb\r\n\r\n", 3);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(p.method(), "bt-search");
    EXPECT_EQ(p.path(), "*");
    EXPECT_EQ(p.protocol(), "HTTP/1.1");
    EXPECT_TRUE(p.finished());
    EXPECT_TRUE(p.get_body().empty());
    EXPECT_EQ(p.header("infohash"), "aa");
    auto const [first, last] = p.headers().equal_range("infohash");
    std::vector<std::string> values;
    // Fields of equal name keep their order of arrival, and header returns the first.
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    EXPECT_EQ(values, (std::vector<std::string>{"aa", "bb"}));
}

TEST(http_parser, connection_close)
{
    http_parser old;
    feed(old, "HTTP/1.0 200 OK\r\n\r\n");
    // HTTP/1.0 closes by default and keep-alive reverses that. The value of Connection is matched
    // without regard to case, so Close works below.
    EXPECT_TRUE(old.connection_close());
    http_parser kept;
    feed(kept, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_FALSE(kept.connection_close());
    http_parser closed;
    feed(closed, "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n");
    EXPECT_TRUE(closed.connection_close());
}

TEST(http_parser, content_range)
{
    for (std::string_view range : {"bytes 0-99/1000", "0-99"})
    {
        http_parser p;
        std::string msg = "HTTP/1.1 206 Partial\r\nContent-Range: " + std::string(range) + "\r\n\r\n";
        EXPECT_FALSE(feed(p, msg).error);
        EXPECT_EQ(p.content_range(), std::make_pair(std::int64_t(0), std::int64_t(99)));
        // Both ends are inclusive, so the length is 99 - 0 + 1 = 100, with no Content-Length field
        // present.
        EXPECT_EQ(p.content_length(), 100);
    }
}

TEST(http_parser, chunked_body_whole_and_byte_by_byte)
{
    std::string const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string const msg = head + "5\r\nhello\r\n3;name=value\r\nabc\r\n0\r\nX-T: 1\r\nX-T: 2\r\n\r\n";
    for (std::size_t step : {std::size_t(0), std::size_t(1), std::size_t(4)})
    {
        http_parser p;
        auto const r = feed(p, msg, step);
        EXPECT_FALSE(r.error);
        EXPECT_TRUE(p.finished());
        EXPECT_EQ(r.payload, 8) << step;
        EXPECT_EQ(r.payload + r.protocol, int(msg.size())) << step;
        ASSERT_EQ(p.chunks().size(), 2u);
        // Positions count from the start of the message: the digit 5 and its line end take 3
        // bytes, so hello lies from head + 3 up to, but not including, head + 8.
        EXPECT_EQ(p.chunks()[0], std::make_pair(std::int64_t(head.size() + 3), std::int64_t(head.size() + 8)));
        EXPECT_EQ(p.header("x-t"), "1");
        // Unlike repeated fields in the head, a repeated trailer field is kept once, with its
        // first value.
        EXPECT_EQ(p.headers().count("x-t"), 1u);

        // strip_chunk_headers takes writable bytes, and the body still includes the chunk headers,
        // so it is given a copy of the raw message.
        std::string buffer = msg;
        std::span<char> body(buffer.data() + p.body_start(), p.get_body().size());
        auto const stripped = p.strip_chunk_headers(body);
        EXPECT_EQ(std::string_view(stripped.data(), stripped.size()), "helloabc");
    }
}

// One long line of each kind the parser searches for its end; the search goes on where the last
// read stopped, and the message reads the same whatever the size of the reads.
TEST(http_parser, long_lines_read_in_parts_give_the_whole_message)
{
    std::string const filler(20000, 'x');
    // Leading zeros leave the value at 2, so a long run of digits alone must not count as
    // overflow.
    std::string const zeros(20000, '0');
    struct long_line
    {
        char const* name;
        std::string message;
    };
    long_line const cases[] = {
        {"status", "HTTP/1.1 200 " + filler + "\r\nContent-Length: 2\r\n\r\nok"},
        {"header", "HTTP/1.1 200 OK\r\nX-Long: " + filler + "\r\nContent-Length: 2\r\n\r\nok"},
        {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + zeros + "2\r\nok\r\n0\r\n\r\n"},
        {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Long: " + filler
                        + "\r\nX-Next: 1\r\n\r\n"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        http_parser whole;
        auto const expected = feed(whole, c.message);
        ASSERT_FALSE(expected.error);
        ASSERT_TRUE(whole.finished());
        // Reading one byte at a time puts a call boundary at every possible place, the middle of
        // line ends included.
        for (std::size_t step : {std::size_t(1460), std::size_t(1), std::size_t(3)})
        {
            http_parser p;
            auto const r = feed(p, c.message, step);
            EXPECT_FALSE(r.error) << step;
            EXPECT_TRUE(p.finished()) << step;
            EXPECT_EQ(r.payload, 2) << step;
            EXPECT_EQ(r.payload + r.protocol, int(c.message.size())) << step;
            EXPECT_EQ(p.message(), whole.message()) << step;
            EXPECT_EQ(p.headers(), whole.headers()) << step;
            EXPECT_EQ(p.chunks(), whole.chunks()) << step;
            EXPECT_EQ(p.body_start(), whole.body_start()) << step;
        }
    }
}

TEST(http_parser, bad_chunk_sizes_are_errors)
{
    std::string const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The faults are a space after the size, a digit that is not hexadecimal, the largest signed
    // 64-bit value, refused although it fits, and a size too big for 64 bits.
    for (std::string_view chunk : {"5 \r\nhello", "g\r\n", "7fffffffffffffff\r\n", "10000000000000000\r\n"})
    {
        http_parser p;
        EXPECT_TRUE(feed(p, head + std::string(chunk)).error) << chunk;
    }
}

TEST(http_parser, dont_decode_chunks_delivers_everything_as_payload)
{
    std::string const head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string const body = "5\r\nhello\r\n0\r\n\r\n";
    http_parser p(http_parser::dont_decode_chunks);
    // The parser's views point into the fed buffer, so it must outlive them.
    std::string const message = head + body;
    auto const r = feed(p, message, 2);
    // The chunk framing counts as payload here, 15 bytes in total. With no chunks recorded and no
    // length given, nothing marks the end, so the parser is not finished and strip_chunk_headers
    // returns an empty span.
    EXPECT_EQ(r.payload, int(body.size()));
    EXPECT_TRUE(p.chunks().empty());
    EXPECT_FALSE(p.finished());
    EXPECT_EQ(body_of(p), body);
    std::string buffer = head + body;
    EXPECT_TRUE(p.strip_chunk_headers(std::span<char>(buffer.data() + p.body_start(), body.size())).empty());

    // The chunk header reader on its own.
    std::int64_t size = 0;
    int header_size = 0;
    // There is no line end after the size yet, so the header is incomplete and the result is
    // false.
    EXPECT_FALSE(p.parse_chunk_header(std::span<char const>("\r\n5", 3), size, header_size));
    std::string_view const line = "\r\n1a;x\r\n";
    EXPECT_TRUE(p.parse_chunk_header(std::span<char const>(line.data(), line.size()), size, header_size));
    EXPECT_EQ(size, 0x1a);
    // The count covers the line end left from the preceding chunk, the size with its extension,
    // and the closing line end: 2 + 4 + 2 = 8.
    EXPECT_EQ(header_size, int(line.size()));
}

TEST(http_parser, surplus_bytes_past_the_length_are_left_alone)
{
    http_parser p;
    std::string_view const msg = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabcdef";
    auto const r = feed(p, msg);
    EXPECT_EQ(r.payload, 2);
    EXPECT_EQ(body_of(p), "ab");
    EXPECT_TRUE(p.finished());
}

TEST(http_parser, header_int_and_reset)
{
    http_parser p;
    feed(p, "HTTP/1.1 503 Busy\r\nRetry-After:  30s\r\nX-Zero: 0\r\nX-Neg: -4\r\nX-Big: 4294967301\r\n\r\n");
    // Leading digits are enough. Zero and negative values are reported like a missing field, so a
    // caller cannot tell these apart.
    EXPECT_EQ(p.header_int("retry-after"), 30);
    EXPECT_EQ(p.header_int("x-zero"), std::nullopt);
    EXPECT_EQ(p.header_int("x-neg"), std::nullopt);
    // Beyond 32 bits: absent, not 5.
    EXPECT_EQ(p.header_int("x-big"), std::nullopt);
    EXPECT_EQ(p.header_int("absent"), std::nullopt);
    EXPECT_EQ(p.header("absent"), "");

    // After a reset the parser starts at offset 0 again, so the next message can come from another
    // buffer.
    p.reset();
    EXPECT_EQ(p.status_code(), -1);
    EXPECT_FALSE(p.header_finished());
    EXPECT_TRUE(p.headers().empty());
    auto const r = feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(body_of(p), "z");
}

TEST(http_parser, status_classes)
{
    // Redirects count as ok too, while 2xx codes such as 201 and 204 do not.
    for (int s : {200, 206, 300, 399}) EXPECT_TRUE(quillon::aux::is_ok_status(s)) << s;
    for (int s : {201, 204, 299, 400, -1}) EXPECT_FALSE(quillon::aux::is_ok_status(s)) << s;
    EXPECT_TRUE(quillon::aux::is_redirect(300));
    EXPECT_TRUE(quillon::aux::is_redirect(399));
    EXPECT_FALSE(quillon::aux::is_redirect(200));
    EXPECT_FALSE(quillon::aux::is_redirect(400));
}
