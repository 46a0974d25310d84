// The receive state machine fed the same bytes whole, one at a time and in odd chunks: the same
// calls in the same order, every byte accounted once as payload or protocol.
#include "quillon/aux/bt_wire_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer/wire_bytes.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {
namespace {

using namespace std::string_literals;

// Builds a 68-byte handshake: 1 length byte, 19 of protocol name, 8 reserved, 20 of info hash and
// 20 of peer id. The name is a separate literal because B is a hex digit and would otherwise be
// read as part of the \x13 escape.
std::string handshake_bytes(char reserved7 = 0x05)
{
    std::string h = "\x13"s + "BitTorrent protocol";
    // The explicit length of 7 keeps the embedded zero bytes, which a plain C string would cut at
    // the first one. With the default last byte the field prints as 0000000000100005.
    h += std::string("\0\0\0\0\0\x10\0", 7) + reserved7;
    h += std::string(20, 'i');
    h += "-QZ2120-abcdefghijkl";
    return h;
}

using quillon::test::u32;

// Every call as a line; `stop_at` makes the call of that name return false.
struct recorder final : bt_wire_handler
{
    std::vector<std::string> calls;
    std::string stop_at;
    int payload = 0;
    int protocol = 0;
    int feeds = 0;

    // Records the line and answers whether reading may go on. stop_at is matched as a prefix, so
    // "start 6" matches "start 6 13"; empty means never stop. The refused call is recorded too, so
    // it is the last entry after a stop.
    bool go(std::string line)
    {
        // Has to be worked out before line is moved from on the next step.
        bool const stop = !stop_at.empty() && line.rfind(stop_at, 0) == 0;
        calls.push_back(std::move(line));
        return !stop;
    }

    // Sums the payload and protocol counts over the calls, and counts the calls themselves, so
    // tests can compare the totals with the bytes they fed.
    void on_received_bytes(int p, int q) override
    {
        payload += p;
        protocol += q;
        ++feeds;
    }
    bool on_protocol() override { return go("protocol"); }
    void on_unrecognized_protocol(std::span<char const> bytes) override
    {
        calls.push_back("unrecognized " + to_hex(bytes));
    }
    bool on_info_hash(reserved_bits const& r, sha1_hash const& ih) override
    {
        return go("info_hash " + to_hex(r) + " " + to_hex({ih.data(), 20}));
    }
    bool on_peer_id(sha1_hash const& pid) override { return go("peer_id " + std::string(pid.data(), 20)); }
    bool on_keepalive() override { return go("keepalive"); }
    bool on_message_start(std::uint8_t id, int size, bool /*whole*/) override
    {
        return go("start " + std::to_string(id) + " " + std::to_string(size));
    }
    // Parts depend on how the bytes were fed: kept apart from the other calls.
    bool on_message_part(std::uint8_t id, int size, std::span<char const> body) override
    {
        parts.push_back(std::to_string(id) + " " + std::to_string(size) + " " + to_hex(body));
        return !stop_at_part;
    }
    bool on_message(std::uint8_t id, std::span<char const> body) override
    {
        return go("message " + std::to_string(id) + " " + to_hex(body));
    }
    bool on_piece_start(peer_request const& r) override
    {
        return go("piece_start " + std::to_string(int(r.piece)) + " " + std::to_string(r.start) + " "
                  + std::to_string(r.length));
    }
    bool on_piece_data(int bytes) override
    {
        // Chunks differ by feed size; only their sum is compared.
        piece_data += bytes;
        return true;
    }
    bool on_piece(peer_request const& r, std::span<char const> block) override
    {
        // Keeps the block's size and its first four bytes only, so a 16384-byte block gives a
        // short line such as "piece 2 0 16384 abcd".
        return go("piece " + std::to_string(int(r.piece)) + " " + std::to_string(r.start) + " "
                  + std::to_string(block.size()) + " " + std::string(block.begin(), block.end()).substr(0, 4));
    }
    void on_error(error_code const& ec) override { calls.push_back("error " + ec.message()); }
    int piece_data = 0;
    std::vector<std::string> parts;
    // Parts bypass go() and so stop_at, which is why refusing them needs its own flag.
    bool stop_at_part = false;
};

struct fed
{
    // Must stay declared before reader: members are built in declaration order, and reader is
    // constructed from r.
    recorder r;
    bt_wire_reader reader{r};
};

// Feeds the bytes in order, the last chunk being shorter if needed. A chunk larger than the input
// gives a single feed; a chunk of 0 would loop for ever.
void feed_in_chunks(fed& f, std::string const& bytes, std::size_t chunk)
{
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        f.reader.feed(std::span<char const>(bytes.data() + at, std::min(chunk, bytes.size() - at)));
}

// Repeats a to z, so a block of four or more bytes starts with "abcd", the text the recorder shows
// for it.
std::string pattern_block(int n)
{
    std::string b(std::size_t(n), '\0');
    for (int i = 0; i < n; ++i) b[std::size_t(i)] = char('a' + i % 26);
    return b;
}

TEST(bt_wire_reader, whole_byte_by_byte_and_chunked_agree)
{
    std::string const payload = pattern_block(16384);
    // Each length prefix counts the id byte but not itself, and u32(0) is a keepalive with no id.
    // PIECE has 9 bytes before its block: the id, the piece index and the start offset.
    std::string const stream = handshake_bytes() + u32(0) + u32(1) + "\x01" + u32(5) + "\x04" + u32(7) + u32(3)
                               + "\x05\xff\xc0" + u32(13) + "\x06" + u32(1) + u32(16384) + u32(16384) + u32(9 + 16384)
                               + "\x07" + u32(2) + u32(0) + payload + u32(3) + "\x09\x1a\xe1" + u32(1) + "\x0e";

    // Sizes in the "start" lines include the id while the "message" bodies leave it out: "start 5
    // 3" is followed by the two bytes ffc0. PIECE ends in a "piece" line and has no "message"
    // line.
    std::vector<std::string> const expected{
        "protocol",
        "info_hash 0000000000100005 " + to_hex(std::string(20, 'i')),
        "peer_id -QZ2120-abcdefghijkl",
        "keepalive",
        "start 1 1",
        "message 1 ",
        "start 4 5",
        "message 4 00000007",
        "start 5 3",
        "message 5 ffc0",
        "start 6 13",
        "message 6 000000010000400000004000",
        "start 7 16393",
        "piece_start 2 0 16384",
        "piece 2 0 16384 abcd",
        "start 9 3",
        "message 9 1ae1",
        "start 14 1",
        "message 14 ",
    };
    // The sizes 7 and 1400 do not line up with the field boundaries, so lengths, headers and the
    // block get split across feeds.
    for (std::size_t chunk : {stream.size(), std::size_t(1), std::size_t(7), std::size_t(1400)})
    {
        SCOPED_TRACE(chunk);
        fed f;
        feed_in_chunks(f, stream, chunk);
        EXPECT_EQ(f.r.calls, expected);
        EXPECT_EQ(f.r.piece_data, 16384);
        EXPECT_EQ(f.r.payload, 16384);
        // Only the 16384 block bytes are payload; the handshake, length prefixes, ids and the
        // PIECE header make up the rest.
        EXPECT_EQ(f.r.payload + f.r.protocol, int(stream.size()));
        EXPECT_EQ(f.reader.state(), bt_wire_reader::state_t::packet_size);
        EXPECT_FALSE(f.reader.in_handshake());
    }
}

TEST(bt_wire_reader, piece_in_chunks_of_1_8_and_16384_counts_9_protocol_bytes_and_one_start)
{
    fed f;
    feed_in_chunks(f, handshake_bytes(), 68);
    int const before = f.r.protocol;
    // Piece 0 at offset 16384. The expected length, also 16384, is not on the wire: it is the
    // message size less the 9 header bytes.
    std::string const body = "\x07" + u32(0) + u32(16384) + pattern_block(16384);
    std::string const message = u32(std::uint32_t(body.size())) + body;
    // 4 length bytes, then the id alone, then 8 header bytes, then the block.
    f.reader.feed(std::span<char const>(message.data(), 5));
    f.reader.feed(std::span<char const>(message.data() + 5, 8));
    f.reader.feed(std::span<char const>(message.data() + 13, 16384));
    EXPECT_EQ(f.r.protocol - before, 4 + 9);
    EXPECT_EQ(f.r.payload, 16384);
    EXPECT_EQ(std::count(f.r.calls.begin(), f.r.calls.end(), "piece_start 0 16384 16384"), 1);
    EXPECT_EQ(f.r.calls.back(), "piece 0 16384 16384 abcd");
}

TEST(bt_wire_reader, a_message_arriving_in_parts_is_shown_as_it_grows)
{
    struct row
    {
        char const* name;
        std::string message;
        // Bytes of each feed after the handshake.
        std::vector<std::size_t> feeds;
        std::vector<std::string> parts;
    };
    std::string const extended = u32(6) + "\x14" + "\x21" + "abcd";
    std::string const piece = u32(9 + 4) + "\x07" + u32(0) + u32(0) + "abcd";
    std::vector<row> const rows{
        {"whole", extended, {10}, {}},
        {"id alone, then two, then the rest", extended, {5, 2, 3}, {"20 6 ", "20 6 2161"}},
        {"byte by byte",
         extended,
         {4, 1, 1, 1, 1, 1, 1},
         {"20 6 ", "20 6 21", "20 6 2161", "20 6 216162", "20 6 21616263"}},
        {"a PIECE is streamed as payload instead", piece, {5, 8, 4}, {}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        fed f;
        feed_in_chunks(f, handshake_bytes(), 68);
        std::size_t at = 0;
        for (std::size_t n : r.feeds)
        {
            f.reader.feed(std::span<char const>(r.message.data() + at, n));
            at += n;
        }
        EXPECT_EQ(f.r.parts, r.parts);
        EXPECT_EQ(f.reader.state(), bt_wire_reader::state_t::packet_size);
    }

    // A part refused stops the reading there.
    fed f;
    f.r.stop_at_part = true;
    // The first feed is 68 handshake bytes, 4 of length, the id and one body byte, giving the part
    // "20 6 21". The remaining four bytes arrive after the refusal and must add no part.
    feed_in_chunks(f, handshake_bytes() + extended, 72 + 2);
    EXPECT_EQ(f.r.parts, std::vector<std::string>{"20 6 21"});
    EXPECT_EQ(f.reader.state(), bt_wire_reader::state_t::stopped);
}

TEST(bt_wire_reader, keepalive_then_a_message_in_one_read)
{
    fed f;
    feed_in_chunks(f, handshake_bytes() + u32(0) + u32(1) + "\x02", 1000);
    // Three handshake calls, the keepalive, then the start and the body of message 2.
    EXPECT_EQ(f.r.calls.size(), 6u);
    EXPECT_EQ(f.r.calls[3], "keepalive");
    EXPECT_EQ(f.r.calls[5], "message 2 ");
}

TEST(bt_wire_reader, length_limit)
{
    struct row
    {
        std::uint32_t length;
        char const* last;
    };
    // 1048576 is the largest length accepted and one more is refused. 0xffffffff would turn
    // negative in a 32-bit signed int, so it checks that the limit holds there too. In the
    // accepted row "more" is an incomplete body, which goes to parts and leaves "start" as the
    // last call.
    for (row const& r : {row{1048576, "start 20 1048576"}, row{1048577, "error packet too large"},
                         row{0xffffffff, "error packet too large"}})
    {
        SCOPED_TRACE(r.length);
        fed f;
        feed_in_chunks(f, handshake_bytes() + u32(r.length) + "\x14" + "more", 1000);
        EXPECT_EQ(f.r.calls.back(), r.last);
    }
    fed f;
    feed_in_chunks(f, handshake_bytes() + u32(1048577) + "\x14", 1000);
    EXPECT_EQ(f.reader.state(), bt_wire_reader::state_t::stopped);
}

TEST(bt_wire_reader, unrecognized_header_hands_over_every_byte_from_its_start)
{
    std::string const stream = std::string(30, char(0x42));
    for (std::size_t chunk : {std::size_t(30), std::size_t(1), std::size_t(13)})
    {
        SCOPED_TRACE(chunk);
        fed f;
        feed_in_chunks(f, stream, chunk);
        ASSERT_FALSE(f.r.calls.empty());
        // The handler gets the 20 header bytes and whatever the same read held after them.
        std::size_t const with_header = chunk == 30 ? 30 : (chunk == 1 ? 20 : 26);
        EXPECT_EQ(f.r.calls.front(), "unrecognized " + to_hex(stream.substr(0, with_header)));
        EXPECT_EQ(f.r.calls.size(), 1u);
        // Bytes fed after the refusal are still counted: with chunks of 1, ten of the 30 come
        // later.
        EXPECT_EQ(f.r.payload + f.r.protocol, 30);
    }
}

TEST(bt_wire_reader, a_handler_that_says_stop_ends_reading)
{
    for (char const* stop_at : {"protocol", "info_hash", "peer_id", "start 6", "message 6", "piece_start"})
    {
        SCOPED_TRACE(stop_at);
        fed f;
        f.r.stop_at = stop_at;
        std::string const stream = handshake_bytes() + u32(13) + "\x06" + u32(1) + u32(0) + u32(16) + u32(9 + 4)
                                   + "\x07" + u32(0) + u32(0) + "abcd" + u32(1) + "\x02";
        f.reader.feed(stream);
        f.reader.feed(std::string(u32(1) + "\x03"));
        EXPECT_EQ(f.r.calls.back().rfind(stop_at, 0), 0u);
        EXPECT_EQ(f.reader.state(), bt_wire_reader::state_t::stopped);
        // The second feed reaches on_received_bytes although the reader has stopped, but adds no
        // other call.
        EXPECT_EQ(f.r.feeds, 2);
    }
}

TEST(bt_wire_reader, short_piece_is_ignored_and_progress_is_visible)
{
    fed f;
    // A PIECE of size 5 is too short for its 9-byte header. It gets a "start" line but no
    // piece_start, and the message behind it is still read.
    feed_in_chunks(f, handshake_bytes() + u32(5) + "\x07" + u32(1) + u32(1) + "\x01", 1000);
    EXPECT_EQ(f.r.calls.back(), "message 1 ");
    EXPECT_EQ(f.r.calls[f.r.calls.size() - 3], "start 7 5");
    EXPECT_EQ(f.r.payload, 0);

    std::string const partial = u32(9 + 100) + "\x07" + u32(3) + u32(32768) + pattern_block(40);
    f.reader.feed(partial);
    peer_request r;
    ASSERT_TRUE(f.reader.piece_header(r));
    EXPECT_EQ(r, (peer_request{piece_index_t(3), 32768, 100}));
    // Counts the id and header but not the length prefix: 9 + 40 = 49 of 109, leaving 60 wanted.
    EXPECT_EQ(f.reader.packet_received(), 49);
    EXPECT_EQ(f.reader.packet_size(), 109);
    EXPECT_EQ(f.reader.bytes_wanted(), 60);
    f.reader.feed(pattern_block(60));
    // With the block complete, the reader wants the 4-byte length of the next message; three of
    // those bytes leave 1.
    EXPECT_EQ(f.reader.bytes_wanted(), 4);
    f.reader.feed(u32(1).substr(0, 3));
    EXPECT_EQ(f.reader.bytes_wanted(), 1);
}

TEST(bt_wire_reader, restart_after_an_encryption_handshake)
{
    fed f;
    // Twenty bytes that do not match the protocol header are enough to stop the reader.
    f.reader.feed(std::string(20, 'x'));
    ASSERT_EQ(f.reader.state(), bt_wire_reader::state_t::stopped);
    f.reader.restart_handshake();
    EXPECT_TRUE(f.reader.in_handshake());
    f.reader.feed(handshake_bytes());
    // Only the last call is checked, because the recorder still holds the "unrecognized" line from
    // before the restart.
    EXPECT_EQ(f.r.calls.back(), "peer_id -QZ2120-abcdefghijkl");
}

} // namespace
} // namespace quillon::aux
