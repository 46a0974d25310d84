// Messages after the handshake, whole and byte by byte: the length rules and their texts, the
// fast-extension requirement, decoded payloads, counters, and PIECE streamed and accounted.
#include "quillon/aux/bt_message_dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/aux/bt_message_writer.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/hex.hpp"
#include "peer/wire_bytes.hpp"

namespace quillon::aux {
namespace {

using namespace std::string_literals;

using quillon::test::message;
using quillon::test::u32;

// Builds the 68 bytes a peer opens with: 1 length byte, 19 of protocol name, 8 reserved, 20 of
// info-hash and 20 of peer id. The last reserved byte, at offset 27, is 0x05 (fast extension and
// DHT) or 0x01 (DHT alone). The DHT test patches that offset, so the layout must stay.
std::string peer_handshake(bool fast)
{
    // The length 7 is given because the literal starts with NUL bytes, which would otherwise end
    // the string at once and shift all that follows.
    return "\x13"s + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0", 7) + char(fast ? 0x05 : 0x01)
           + std::string(20, 'i') + "-XX0001-abcdefghijkl";
}

// The body shared by request, cancel and reject: three 4-byte numbers, 12 bytes after the id.
std::string req(int piece, int start, int length)
{
    return u32(std::uint32_t(piece)) + u32(std::uint32_t(start)) + u32(std::uint32_t(length));
}

// Takes the connection's place: it writes the handler calls down as text, in order, and answers
// the dispatcher's questions from plain fields that a test sets beforehand or changes between
// reads. Byte totals and counters stay out of `calls` and are compared on their own.
struct sink final : bt_message_sink
{
    std::vector<std::string> calls;
    std::string error;
    bool disconnecting = false;
    bool torrent = true;
    bool metadata = true;
    int pieces = 10;
    int block = 16384;
    int payload = 0;
    int protocol = 0;
    int fragments = 0;
    bool plugin_takes_unknown = false;
    bool refuses_hash_messages = false;
    std::vector<int> counted;

    void add(std::string s) { calls.push_back(std::move(s)); }
    void received_bytes(int p, int q) override
    {
        payload += p;
        protocol += q;
    }
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        // One string lets a test compare reason, operation and severity together. "op 1 sev 2" is
        // what `operation_t::bittorrent` with `disconnect_severity::peer_error` gives.
        error = ec.message() + " op " + std::to_string(int(op)) + " sev " + std::to_string(int(std::uint8_t(severity)));
        // is_disconnecting() answers from this flag, so whoever called disconnect() can see the
        // close as soon as it returns.
        disconnecting = true;
    }
    bool is_disconnecting() const override { return disconnecting; }
    void count_incoming(int counter) override { counted.push_back(counter); }
    bool has_torrent() const override { return torrent; }
    bool has_metadata() const override { return metadata; }
    int num_pieces() const override { return pieces; }
    int block_size() const override { return block; }
    // on_protocol, on_info_hash and on_peer_id all answer true, so each test gets past the
    // handshake to the messages it is about.
    bool on_protocol() override { return true; }
    void on_unrecognized_protocol(std::span<char const>) override { add("unrecognized"); }
    bool on_info_hash(reserved_bits const&, sha1_hash const&) override { return true; }
    bool on_peer_id(sha1_hash const&) override { return true; }
    void incoming_keepalive() override { add("keepalive"); }
    void incoming_choke() override { add("choke"); }
    void reject_outstanding_requests() override { add("reject outstanding"); }
    void incoming_unchoke() override { add("unchoke"); }
    void send_allowed_set() override { add("send allowed set"); }
    void incoming_interested() override { add("interested"); }
    void incoming_not_interested() override { add("not interested"); }
    void incoming_have(piece_index_t p) override { add("have " + std::to_string(int(p))); }
    void incoming_bitfield(typed_bitfield<piece_index_t> const& b) override
    {
        // size() counts bits while the hex shows the raw bytes, so spare bits left set would be
        // seen: FF FF for ten pieces has to read "10 ffc0".
        add("bitfield " + std::to_string(b.size()) + " " + to_hex({b.data(), std::size_t(b.num_bytes())}));
    }
    static std::string text(peer_request const& r)
    {
        return std::to_string(int(r.piece)) + " " + std::to_string(r.start) + " " + std::to_string(r.length);
    }
    void incoming_request(peer_request const& r) override { add("request " + text(r)); }
    void start_receive_piece(peer_request const& r) override { add("start piece " + text(r)); }
    // Only summed: the number of fragments depends on how the reads were cut, their total does
    // not.
    void incoming_piece_fragment(int bytes) override { fragments += bytes; }
    void incoming_piece(peer_request const& r, char const* data) override
    {
        // Reads two bytes from `data`, so a piece that completes in a test needs at least two
        // bytes of payload. They show that the pointer is at the start of the block's data.
        add("piece " + text(r) + " " + std::string(data, 2));
    }
    void incoming_cancel(peer_request const& r) override { add("cancel " + text(r)); }
    void incoming_dht_port(int port) override { add("dht port " + std::to_string(port)); }
    void dht_port_supported() override { add("dht supported"); }
    void incoming_suggest(piece_index_t p) override { add("suggest " + std::to_string(int(p))); }
    void incoming_have_all() override { add("have all"); }
    void incoming_have_none() override { add("have none"); }
    void incoming_reject_request(peer_request const& r) override { add("reject " + text(r)); }
    void incoming_allowed_fast(piece_index_t p) override { add("allowed fast " + std::to_string(int(p))); }
    // A message for plugins: complete, it is a call; every body it showed is in `grown`.
    void on_extended(std::span<char const> body, int size) override
    {
        // Here `size` leaves the id out: the message 14 00 64 is complete with a body of 2 bytes.
        // The sizes given to the hash and unknown-message handlers include the id.
        if (int(body.size()) == size)
            add("extended " + to_hex(body));
        else
            grown.push_back(to_hex(body));
    }
    bool on_hash_message_start(std::uint8_t id, int size) override
    {
        add("hash start " + std::to_string(id) + " " + std::to_string(size));
        // A refusal disconnects here, with the connection's own error, before it returns false.
        if (!refuses_hash_messages) return true;
        disconnect(errors::make_error_code(errors::invalid_hash_request), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return false;
    }
    void on_hash_message(std::uint8_t id, std::span<char const>) override { add("hash " + std::to_string(id)); }
    // Returning false does not disconnect here; the "invalid message" error the tests then expect
    // comes from the dispatcher. The call is repeated as the body grows, with the same id and size
    // each time and the bytes so far kept in `grown`.
    bool on_unknown_message(int size, std::uint8_t id, std::span<char const> body) override
    {
        add("unknown " + std::to_string(id) + " " + std::to_string(size));
        grown.push_back(to_hex(body));
        return plugin_takes_unknown;
    }
    std::vector<std::string> grown;
};

// The reader feeds the dispatcher, which calls the sink. Each member is built from the one
// declared before it, so their order must stay.
struct wire
{
    sink s;
    bt_message_dispatch dispatch{s};
    bt_wire_reader reader{dispatch};

    // The handshake whole, then `bytes` in one read or one byte at a time.
    void run(std::string const& bytes, bool fast, bool bytewise)
    {
        // The handshake goes in as one read, so that `bytewise` splits only the messages under
        // test.
        reader.feed(peer_handshake(fast));
        if (!bytewise)
            reader.feed(bytes);
        else
            for (char c : bytes) reader.feed(std::span<char const>(&c, 1));
    }
};

TEST(bt_message_dispatch, each_message_whole_and_byte_by_byte)
{
    // `call` is the beginning of the first recorded line, `error` the whole disconnect text. Both
    // must hold however the bytes are fed.
    struct row
    {
        std::string bytes;
        bool fast;
        char const* call;
        char const* error;
    };
    // The length prefix will say 11: 9 for id, piece and start, and 2 of data. The announced block
    // length is therefore 11 - 9 = 2.
    auto const p = "\x07"s + u32(1) + u32(16384) + "xy";
    // Literals with a NUL byte carry the s suffix, since a plain one would be cut there. The
    // sink's ten pieces make two bytes the one right bitfield length, and 16385 bytes of piece
    // data are one more than its block size. Ids 0x0d, 0x0e and 0x10 also appear with the right
    // length but without the fast extension, and are refused for that alone.
    std::vector<row> const rows{
        {message(""), false, "keepalive", ""},
        {message("\x00"s), false, "choke", ""},
        {message("\x00\x00"s), false, "", "invalid choke message op 1 sev 2"},
        {message("\x01"), false, "unchoke", ""},
        {message("\x01\x00"s), false, "", "invalid unchoke message op 1 sev 2"},
        {message("\x02"), false, "interested", ""},
        {message("\x02\x00"s), false, "", "invalid interested message op 1 sev 2"},
        {message("\x03"), false, "not interested", ""},
        {message("\x03\x00"s), false, "", "invalid not-interested message op 1 sev 2"},
        {message("\x04" + u32(9)), false, "have 9", ""},
        {message("\x04" + u32(9) + "x"), false, "",
         "'have'-message with higher index than the number of pieces op 1 sev 2"},
        {message("\x05\xff\xc0"), false, "bitfield 10 ffc0", ""},
        {message("\x05\xff\xff"), false, "bitfield 10 ffc0", ""},
        // The wrong length for the metadata: refused before the connection sees it.
        {message("\x05\xff\xc0\x00"s), false, "", "bitfield of invalid size op 1 sev 2"},
        {message("\x05\xff"), false, "", "bitfield of invalid size op 1 sev 2"},
        {message("\x06" + req(1, 16384, 16384)), false, "request 1 16384 16384", ""},
        {message("\x06" + req(1, 16384, 16384) + "x"), false, "", "invalid request message op 1 sev 2"},
        {message("\x08" + req(1, 0, 100)), false, "cancel 1 0 100", ""},
        {message("\x08" + req(1, 0, 100).substr(1)), false, "", "invalid cancel message op 1 sev 2"},
        {message("\x09\x1a\xe1"), false, "dht port 6881", ""},
        {message("\x09\x1a"), false, "", "invalid dht-port message op 1 sev 2"},
        {message("\x0d" + u32(3)), true, "suggest 3", ""},
        {message("\x0d" + u32(3)), false, "", "invalid suggest piece message op 1 sev 2"},
        {message("\x0e"), true, "have all", ""},
        {message("\x0e"), false, "", "invalid have-all message op 1 sev 2"},
        {message("\x0f"), true, "have none", ""},
        {message("\x0f\x00"s), true, "", "invalid have-none message op 1 sev 2"},
        {message("\x10" + req(2, 0, 16384)), true, "reject 2 0 16384", ""},
        {message("\x10" + req(2, 0, 16384)), false, "", "invalid reject message op 1 sev 2"},
        {message("\x11" + u32(4)), true, "allowed fast 4", ""},
        {message("\x11" + u32(4) + "x"), true, "", "invalid allow-fast message op 1 sev 2"},
        {message("\x14\x00\x64"s), false, "extended 0064", ""},
        {message("\x14"), false, "", "invalid extended message op 1 sev 2"},
        {message("\x16" + u32(0)), false, "hash start 22 5", ""},
        {message("\x0a\x01\x02"), false, "unknown 10 3", "invalid message op 1 sev 2"},
        {message(p), false, "start piece 1 16384 2", ""},
        {message("\x07" + u32(1) + u32(0) + std::string(16385, 'z')), false, "", "packet too large op 1 sev 2"},
        {u32(1048577) + "\x07", false, "", "packet too large op 1 sev 2"},
    };
    for (row const& r : rows)
    {
        for (bool bytewise : {false, true})
        {
            SCOPED_TRACE(to_hex(r.bytes.substr(0, 16)) + (bytewise ? " bytewise" : " whole"));
            wire w;
            w.run(r.bytes, r.fast, bytewise);
            // Only the first call is compared, since one message can cause several: this choke is
            // followed by "reject outstanding", and a piece's start by its completion.
            std::string const first = w.s.calls.empty() ? "" : w.s.calls.front();
            // A prefix match. An empty `call` matches anything, so in those rows the error text
            // decides.
            EXPECT_EQ(first.rfind(r.call, 0), 0u) << first;
            EXPECT_EQ(w.s.error, r.error);
            // Each byte fed counts once, as payload or protocol, even after a refusal. The
            // oversized piece comes to 68 + 4 + 9 + 16385 = 16466, also when it is fed bytewise
            // and refused at its id.
            EXPECT_EQ(w.s.payload + w.s.protocol, 68 + int(r.bytes.size()));
        }
    }
}

// A peer with the fast extension answers each dropped request with its own reject, so a choke
// leaves them outstanding. Without the extension the choke is the only notice, and the requests
// are dropped right after it is handled.
TEST(bt_message_dispatch, choke_from_a_peer_without_the_fast_extension_drops_requests)
{
    for (bool fast : {false, true})
    {
        wire w;
        w.run(message("\x00"s), fast, false);
        std::vector<std::string> const expected =
            fast ? std::vector<std::string>{"choke"} : std::vector<std::string>{"choke", "reject outstanding"};
        EXPECT_EQ(w.s.calls, expected);
    }
}

TEST(bt_message_dispatch, first_interested_of_a_fast_peer_sends_the_allowed_set_once)
{
    wire w;
    w.run(message("\x02") + message("\x03") + message("\x02"), true, false);
    // The allowed set goes out before the interest itself is handled. Losing interest in between
    // does not reset this, so the second "interested" stands alone.
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"send allowed set", "interested", "not interested", "interested"}));
    EXPECT_TRUE(w.dispatch.sent_allowed_fast());
}

TEST(bt_message_dispatch, dht_port_from_a_peer_without_the_dht_bit)
{
    wire w;
    // Offset 27 is the last reserved byte: 0x04 keeps the fast extension and clears the DHT bit.
    w.reader.feed(peer_handshake(true).replace(27, 1, "\x04"));
    w.reader.feed(message("\x09\x1a\xe1") + message("\x09\x1a\xe2"));
    // A port message shows DHT support that the handshake did not mention. That is reported once,
    // after the first port (0x1ae1 = 6881), and not again for the second.
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"dht port 6881", "dht supported", "dht port 6882"}));
    wire with_dht;
    with_dht.reader.feed(peer_handshake(true).replace(27, 1, "\x05"));
    with_dht.reader.feed(message("\x09\x1a\xe1"));
    // The handshake bit already told of the support, so only the port is passed on.
    EXPECT_EQ(with_dht.s.calls, (std::vector<std::string>{"dht port 6881"}));
}

TEST(bt_message_dispatch, bitfield_before_metadata_takes_any_length)
{
    wire w;
    w.s.metadata = false;
    // Three bytes would be refused for ten pieces. With no piece count there are no spare bits to
    // clear either, so all 24 bits arrive, the last one included.
    w.run(message("\x05\xff\xc0\x01"s), false, false);
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"bitfield 24 ffc001"}));
}

TEST(bt_message_dispatch, metadata_arriving_during_a_bitfield_does_not_let_it_overrun)
{
    wire w;
    w.s.metadata = false;
    w.reader.feed(peer_handshake(false));
    // The length 3 covers the id and two bytes, so the message stays open for one more. Without
    // metadata there is no piece count to hold it against yet.
    w.reader.feed(u32(3) + "\x05\xff");
    // Another connection completed the metadata: 1000 pieces need 125 bytes, not 2.
    w.s.metadata = true;
    w.s.pieces = 1000;
    // This byte completes the message, and its length has to be checked against the piece count of
    // this moment. Two bytes taken as a bitfield of 1000 bits would be read past their end.
    w.reader.feed("\xc0"s);
    EXPECT_TRUE(w.s.calls.empty());
    EXPECT_EQ(w.s.error, "bitfield of invalid size op 1 sev 2");
    // Refused whole, it still counts as received.
    EXPECT_EQ(w.s.counted, (std::vector<int>{counters::num_incoming_bitfield}));
}

TEST(bt_message_dispatch, piece_in_chunks_of_1_8_and_16384)
{
    wire w;
    w.reader.feed(peer_handshake(true));
    // The handshake counts as protocol bytes too, so it is subtracted below.
    int const protocol_before = w.s.protocol;
    // 4 + 1 + 8 + 16384 = 16397 bytes. The three reads end after the id (5), after piece and start
    // (13), and with the last byte of data.
    std::string const m = message("\x07" + u32(0) + u32(0) + std::string(16384, 'b'));
    w.reader.feed(std::span<char const>(m.data(), 5));
    w.reader.feed(std::span<char const>(m.data() + 5, 8));
    w.reader.feed(std::span<char const>(m.data() + 13, 16384));
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"start piece 0 0 16384", "piece 0 0 16384 bb"}));
    // Length prefix, id, piece and start: 4 + 1 + 4 + 4. The data counts as payload alone.
    EXPECT_EQ(w.s.protocol - protocol_before, 13);
    EXPECT_EQ(w.s.payload, 16384);
    EXPECT_EQ(w.s.fragments, 16384);
    // One message, counted once although it took three reads.
    EXPECT_EQ(w.s.counted, (std::vector<int>{counters::num_incoming_piece}));
}

TEST(bt_message_dispatch, counters_of_ids_13_to_17_and_20)
{
    wire w;
    // Ids 13 to 17 need the fast extension, hence the fast handshake. The counters are compared in
    // order of arrival, so two swapped ones would show.
    w.run(message("\x0d" + u32(1)) + message("\x0e") + message("\x0f") + message("\x10" + req(0, 0, 1))
              + message("\x11" + u32(1)) + message("\x14\x00\x00"s),
          true, false);
    EXPECT_EQ(w.s.counted, (std::vector<int>{counters::num_incoming_suggest, counters::num_incoming_have_all,
                                             counters::num_incoming_have_none, counters::num_incoming_reject,
                                             counters::num_incoming_allowed_fast, counters::num_incoming_extended}));
}

// A known message refused for its length, or a hash message the connection refuses as its id
// arrives, still counts as received when all of it came at once; one whose id came alone is refused
// before the rest and counts as nothing. Unknown ids count never.
TEST(bt_message_dispatch, a_known_message_of_the_wrong_length_counts_once_it_is_whole)
{
    struct row
    {
        std::string bytes;
        bool fast;
        std::vector<int> whole;
        std::vector<int> bytewise;
    };
    // Fed bytewise, the length is known before the id comes, so a wrong one is refused at the id
    // while the rest is still missing, and nothing is counted. Ids 0x15 to 0x17 share the counter
    // of extended messages.
    std::vector<row> const rows{
        {message("\x00\x00"s), false, {counters::num_incoming_choke}, {}},
        {message("\x05\xff"), false, {counters::num_incoming_bitfield}, {}},
        {message("\x07" + u32(1) + u32(0) + std::string(16385, 'z')), false, {counters::num_incoming_piece}, {}},
        // Only the id: whole as soon as it comes.
        {message("\x0e"), false, {counters::num_incoming_have_all}, {counters::num_incoming_have_all}},
        {message("\x14"), false, {counters::num_incoming_extended}, {counters::num_incoming_extended}},
        {message("\x11" + u32(4) + "x"), true, {counters::num_incoming_allowed_fast}, {}},
        // A HASH_REQUEST one byte long, a HASHES shorter than its head, a HASH_REJECT from a peer
        // that may not speak of v2 hashes.
        {message("\x15" + std::string(49, 'h')), false, {counters::num_incoming_extended}, {}},
        {message("\x16" + u32(0)), false, {counters::num_incoming_extended}, {}},
        {message("\x17" + std::string(48, 'h')), false, {counters::num_incoming_extended}, {}},
        {message("\x0a\x01\x02"), false, {}, {}},
    };
    for (row const& r : rows)
    {
        for (bool bytewise : {false, true})
        {
            SCOPED_TRACE(to_hex(r.bytes.substr(0, 16)) + (bytewise ? " bytewise" : " whole"));
            wire w;
            w.s.refuses_hash_messages = true;
            w.run(r.bytes, r.fast, bytewise);
            // The texts are checked elsewhere; this makes sure that the row really was refused.
            EXPECT_FALSE(w.s.error.empty());
            EXPECT_EQ(w.s.counted, bytewise ? r.bytewise : r.whole);
        }
    }
}

TEST(bt_message_dispatch, plugins_may_claim_unknown_ids_and_a_gone_torrent_stops_messages)
{
    wire w;
    w.s.plugin_takes_unknown = true;
    // The unchoke behind the claimed message shows that it was consumed to its exact end: a byte
    // too few or too many would misplace the next length prefix.
    w.run(message("\x0b\x01") + message("\x01"), false, false);
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"unknown 11 2", "unchoke"}));
    EXPECT_EQ(w.s.error, "");

    wire gone;
    // The sink still accepts the info-hash, so the handshake passes and the missing torrent is
    // noticed at the first message.
    gone.s.torrent = false;
    gone.run(message("\x01"), false, false);
    EXPECT_TRUE(gone.s.calls.empty());
    // Severity 1, not the 2 of a peer error: the peer broke no rule here.
    EXPECT_EQ(gone.s.error, "torrent removed op 1 sev 1");
}

TEST(bt_message_dispatch, a_message_for_plugins_is_handed_over_as_it_grows)
{
    struct row
    {
        char const* name;
        std::string bytes;
        bool taken;
        std::vector<std::string> calls;
        std::vector<std::string> grown;
        char const* error;
    };
    // For 0b 01 02 the handler runs when the id arrives, with an empty body, and again after each
    // of the two bytes. The extended message differs at its end: its complete body goes to
    // `calls`, so its `grown` stops at "2161".
    std::vector<row> const rows{
        {"an unknown id taken",
         message("\x0b\x01\x02"),
         true,
         {"unknown 11 3", "unknown 11 3", "unknown 11 3"},
         {"", "01", "0102"},
         ""},
        // No plugin wants it from its first byte on: the rest is not waited for.
        {"an unknown id refused", message("\x0b\x01\x02"), false, {"unknown 11 3"}, {""}, "invalid message op 1 sev 2"},
        {"an extended message", message("\x14\x21\x61\x62"), true, {"extended 216162"}, {"", "21", "2161"}, ""},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        wire w;
        w.s.plugin_takes_unknown = r.taken;
        w.run(r.bytes, false, true);
        EXPECT_EQ(w.s.calls, r.calls);
        EXPECT_EQ(w.s.grown, r.grown);
        EXPECT_EQ(w.s.error, r.error);
    }
}

TEST(bt_message_dispatch, a_disconnect_in_a_handler_stops_the_rest_of_the_read)
{
    wire w;
    // All three messages come in one read. The unknown id in the middle closes the connection, so
    // the valid unchoke behind it must not be handled.
    w.run(message("\x04" + u32(1)) + message("\x0a") + message("\x01"), false, false);
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"have 1", "unknown 10 1"}));
    EXPECT_EQ(w.s.error, "invalid message op 1 sev 2");
}

TEST(bt_message_dispatch, a_hash_message_is_announced_by_its_length_before_its_body_arrives)
{
    for (bool bytewise : {false, true})
    {
        wire w;
        w.run(message("\x17" + std::string(48, 'h')), false, bytewise);
        // 49 is the id and its 48 bytes. The start is announced once and the body handed over
        // once, also when it arrives in single bytes.
        EXPECT_EQ(w.s.calls, (std::vector<std::string>{"hash start 23 49", "hash 23"}));
    }

    // Refused on its length: nothing after it is read, nor waited for.
    wire w;
    w.s.refuses_hash_messages = true;
    // 1000000 is below the 1048577 refused elsewhere as too large, so the error here can only come
    // from the hash handler.
    w.run(u32(1000000) + "\x15", false, false);
    // A well-formed message after the refusal: it must be taken neither as a new message nor as
    // more of the refused body.
    w.reader.feed(message("\x01"));
    EXPECT_EQ(w.s.calls, (std::vector<std::string>{"hash start 21 1000000"}));
    EXPECT_EQ(w.s.error, "invalid hash request op 1 sev 2");
}

} // namespace
} // namespace quillon::aux
