// One uTP socket fed datagrams and the time by hand, its sends captured by a fake manager.
#include "quillon/aux/utp_socket_impl.hpp"

#include "utp_test_support.hpp"

#include "quillon/settings_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

using namespace test;

TEST(utp_socket_impl, syn_and_its_answer)
{
    utp_pair p;
    p.start_connect(100);
    auto const syn = p.ma.take_sent();
    ASSERT_EQ(syn.size(), 1u);
    std::string const& d = syn[0].bytes;
    ASSERT_EQ(d.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(d[0]), 0x41);
    utp_header const h = header_of(d);
    EXPECT_EQ(h.connection_id, 99); // the initiator's receive id
    EXPECT_EQ(h.wnd_size, 0u);
    EXPECT_EQ(h.ack_nr, 0);
    EXPECT_FALSE(syn[0].flags & udp_send_flags::dont_fragment);
    EXPECT_EQ(p.a->state(), utp_state::syn_sent);
    EXPECT_EQ(p.ma.counter(counters::num_utp_syn_sent), 1);
    EXPECT_EQ(p.ma.counter(counters::utp_packets_out), 0); // the SYN is not counted

    p.make_acceptor(99);
    EXPECT_TRUE(p.b->incoming_packet(d, p.ea, p.mb.clock));
    EXPECT_EQ(p.b->state(), utp_state::connected);
    EXPECT_EQ(p.mb.deferred, p.b); // the answer waits for the end of the batch
    EXPECT_TRUE(p.mb.sent.empty());
    p.mb.end_batch();
    auto const answer = p.mb.take_sent();
    ASSERT_EQ(answer.size(), 1u);
    utp_header const a = header_of(answer[0].bytes);
    EXPECT_EQ(type_of(answer[0].bytes), utp_type::state);
    EXPECT_EQ(a.connection_id, 99); // the acceptor's send id: C
    EXPECT_EQ(a.ack_nr, h.seq_nr);
    EXPECT_EQ(a.wnd_size, 1024u * 1024u);

    EXPECT_TRUE(p.a->incoming_packet(answer[0].bytes, p.eb, p.ma.clock));
    EXPECT_EQ(p.a->state(), utp_state::connected);
    p.run();
    EXPECT_FALSE(p.connect_result);
    EXPECT_EQ(p.ma.counter(counters::num_utp_connected), 1);
    EXPECT_EQ(p.ma.counter(counters::num_utp_syn_sent), 0);
}

TEST(utp_socket_impl, acceptor_ids_wrap)
{
    utp_pair p;
    p.make_acceptor(65535);
    EXPECT_EQ(p.b->send_id(), 65535);
    EXPECT_EQ(p.b->recv_id(), 0);
}

TEST(utp_socket_impl, refuses_datagrams_not_for_it)
{
    utp_pair p;
    p.connect();
    std::uint16_t const id = p.a->recv_id();
    struct row
    {
        char const* name;
        std::string datagram;
    };
    std::string version2 = make_datagram({utp_type::state, id});
    version2[0] = 0x22;
    row const rows[] = {
        {"19 bytes", make_datagram({utp_type::state, id}).substr(0, 19)},
        {"version 2", version2},
        {"foreign id", make_datagram({utp_type::data, std::uint16_t(id + 7)})},
        {"type 5",
         [&] {
             std::string d = make_datagram({utp_type::state, id});
             d[0] = 0x51;
             return d;
         }()},
    };
    for (row const& r : rows)
    {
        auto const before = p.ma.counter(counters::utp_invalid_pkts_in);
        EXPECT_FALSE(p.a->incoming_packet(r.datagram, p.eb, p.ma.clock)) << r.name;
        EXPECT_EQ(p.ma.counter(counters::utp_invalid_pkts_in), before + 1) << r.name;
    }

    // A SYN on a connected socket is taken, counted as invalid and changes nothing.
    auto const before = p.ma.counter(counters::utp_invalid_pkts_in);
    EXPECT_TRUE(p.a->incoming_packet(make_datagram({utp_type::syn, 5, 1, 0}), p.eb, p.ma.clock));
    EXPECT_EQ(p.ma.counter(counters::utp_invalid_pkts_in), before + 1);
    EXPECT_EQ(p.a->state(), utp_state::connected);
}

// A connected acceptor whose peer's next packet is `next` and that has sent nothing yet.
struct receiver
{
    utp_pair p;
    std::uint16_t peer_id = 0;
    std::string buf = std::string(100000, '\0');
    std::size_t read = 0;
    error_code read_ec = boost::asio::error::would_block;

    explicit receiver(std::uint16_t syn_seq)
    {
        p.make_acceptor(50);
        peer_id = 51; // what the initiator sends with
        EXPECT_TRUE(p.b->incoming_packet(make_datagram({utp_type::syn, 50, syn_seq, 0}), p.ea, p.mb.clock));
        p.mb.end_batch();
        p.mb.take_sent();
    }
    bool data(std::uint16_t seq, std::string payload, std::string ext = {}, std::uint8_t ext_type = 0)
    {
        packet_spec s{utp_type::data, peer_id, seq, std::uint16_t(p.b->seq_nr() - 1)};
        s.payload = std::move(payload);
        s.extensions = std::move(ext);
        s.extension = ext_type;
        return p.b->incoming_packet(make_datagram(s), p.ea, p.mb.clock);
    }
    // Sends chunks from seq on, nobody reading, until the 1 MiB receive buffer has no room for
    // one more; returns the bytes sent.
    std::uint32_t fill_buffer(std::uint16_t& seq, std::string const& chunk)
    {
        std::uint32_t sent = 0;
        while (sent + chunk.size() <= 1024 * 1024)
        {
            data(seq++, chunk);
            sent += std::uint32_t(chunk.size());
        }
        return sent;
    }
    bool fin(std::uint16_t seq, std::string payload = {})
    {
        packet_spec s{utp_type::fin, peer_id, seq, std::uint16_t(p.b->seq_nr() - 1)};
        s.payload = std::move(payload);
        return p.b->incoming_packet(make_datagram(s), p.ea, p.mb.clock);
    }
    void start_read()
    {
        p.sb->async_read_some(boost::asio::buffer(buf), [this](error_code const& ec, std::size_t n) {
            read_ec = ec;
            read += n;
        });
    }
    void batch_end()
    {
        p.mb.end_batch();
        p.run();
    }
};

TEST(utp_socket_impl, reorders_and_delivers_in_order_across_the_wrap)
{
    receiver r(65533); // the peer's next DATA is 65534
    r.start_read();
    EXPECT_TRUE(r.data(0, "cc"));
    EXPECT_TRUE(r.data(65535, "bb"));
    EXPECT_EQ(r.p.b->ack_nr(), 65533);
    EXPECT_TRUE(r.data(65534, "aa"));
    EXPECT_EQ(r.p.b->ack_nr(), 0);
    r.batch_end();
    EXPECT_FALSE(r.read_ec);
    EXPECT_EQ(r.buf.substr(0, r.read), "aabbcc");
}

TEST(utp_socket_impl, out_of_order_packets_are_acknowledged_with_a_sack)
{
    receiver r(1000);
    std::uint16_t const n = 1000;
    r.data(n + 2, "x");
    r.data(n + 3, "y");
    r.batch_end();
    auto sent = r.p.mb.take_sent();
    ASSERT_FALSE(sent.empty());
    std::string const& ack = sent.back().bytes;
    utp_header const h = header_of(ack);
    EXPECT_EQ(h.ack_nr, n);
    EXPECT_EQ(h.extension, utp_ext_sack);
    // The mask starts at ack_nr + 2: n+2 and n+3 are its bits 0 and 1, in a mask of 4 bytes, the
    // unit other implementations read it in.
    EXPECT_EQ(ack.substr(20, 6), byte_string({0, 4, 0x03, 0, 0, 0}));
    // The advertised window leaves out what waits in the reorder buffer.
    EXPECT_EQ(h.wnd_size, 1024u * 1024u - 2u);
}

TEST(utp_socket_impl, sack_reaches_past_a_wide_gap)
{
    receiver r(1000);
    // 1001-1012 lost; 1013-1021 arrive. The mask starts at 1002, so the held packets are bits
    // 11-19: three bytes padded to four, although the held span is only nine packets.
    for (std::uint16_t seq = 1013; seq <= 1021; ++seq) r.data(seq, "x");
    r.batch_end();
    auto const sent = r.p.mb.take_sent();
    ASSERT_FALSE(sent.empty());
    std::string const& ack = sent.back().bytes;
    EXPECT_EQ(header_of(ack).ack_nr, 1000);
    EXPECT_EQ(ack.substr(20, 6), byte_string({0, 4, 0, 0xf8, 0x0f, 0}));
}

TEST(utp_socket_impl, reorder_and_acknowledgement_windows)
{
    receiver r(1000);
    std::uint16_t const ack = r.p.b->ack_nr();
    auto redundant = [&] { return r.p.mb.counter(counters::utp_redundant_pkts_in); };

    auto const r0 = redundant();
    EXPECT_TRUE(r.data(std::uint16_t(ack + 953), "x"));
    EXPECT_EQ(redundant(), r0);
    EXPECT_TRUE(r.data(std::uint16_t(ack + 954), "x"));
    EXPECT_EQ(redundant(), r0 + 1);

    // The acknowledgement window: acked_up_to - 3 passes, -4 and our own seq_nr are redundant.
    std::uint16_t const up = r.p.b->acked_up_to();
    struct row
    {
        std::uint16_t ack_nr;
        bool counted;
    };
    for (row const w :
         {row{std::uint16_t(up - 3), false}, row{std::uint16_t(up - 4), true}, row{r.p.b->seq_nr(), true}})
    {
        auto const before = redundant();
        EXPECT_TRUE(
            r.p.b->incoming_packet(make_datagram({utp_type::state, r.peer_id, 1001, w.ack_nr}), r.p.ea, r.p.mb.clock));
        EXPECT_EQ(redundant(), before + (w.counted ? 1 : 0)) << w.ack_nr;
    }
}

TEST(utp_socket_impl, payload_beyond_the_window_is_dropped_unacknowledged)
{
    receiver r(1000);
    // Fill the buffer to capacity with nobody reading: 1,048,576 bytes in 1,400-byte packets.
    std::string const chunk(1400, 'z');
    std::uint16_t seq = 1001;
    std::uint32_t const stored = r.fill_buffer(seq, chunk);
    std::uint16_t const ack = r.p.b->ack_nr();
    EXPECT_EQ(ack, std::uint16_t(seq - 1));
    EXPECT_EQ(r.p.b->receive_buffered(), stored);
    // The next one does not fit: dropped and not acknowledged.
    r.data(seq, chunk);
    EXPECT_EQ(r.p.b->ack_nr(), ack);
    EXPECT_EQ(r.p.b->receive_buffered(), stored);
}

TEST(utp_socket_impl, a_lost_packet_is_taken_when_its_successors_filled_the_window)
{
    receiver r(1000);
    // 1001 is lost; its successors arrive until the window holds less than one more packet.
    std::string const chunk(1400, 'z');
    std::uint16_t seq = 1002;
    std::uint32_t const held = r.fill_buffer(seq, chunk);
    r.batch_end();
    auto const before = r.p.mb.take_sent();
    ASSERT_FALSE(before.empty());
    EXPECT_LT(header_of(before.back().bytes).wnd_size, chunk.size());

    // Its resend fills the gap, so everything held is delivered at once and acknowledged.
    r.data(1001, chunk);
    EXPECT_EQ(r.p.b->ack_nr(), std::uint16_t(seq - 1));
    EXPECT_EQ(r.p.b->receive_buffered(), held + chunk.size());
    r.batch_end();
    auto const after = r.p.mb.take_sent();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(header_of(after.back().bytes).ack_nr, std::uint16_t(seq - 1));
    EXPECT_EQ(header_of(after.back().bytes).extension, 0);

    // The buffer is full now: the next packet is not taken until the reader makes room.
    r.data(seq, chunk);
    EXPECT_EQ(r.p.b->ack_nr(), std::uint16_t(seq - 1));
}

TEST(utp_socket_impl, fin_ends_the_stream)
{
    receiver r(1000);
    r.start_read();
    r.data(1001, "hello");
    EXPECT_TRUE(r.fin(1002));
    r.batch_end();
    EXPECT_EQ(r.buf.substr(0, r.read), "hello");
    r.start_read();
    r.batch_end();
    EXPECT_EQ(r.read_ec, boost::asio::error::eof);
    EXPECT_EQ(r.read, 5u);
    EXPECT_EQ(r.p.b->state(), utp_state::connected); // our direction stays open
}

TEST(utp_socket_impl, a_fin_delivers_what_came_before_it_then_end_of_file)
{
    struct step
    {
        bool fin;
        std::uint16_t seq;
        char const* payload;
    };
    struct fin_case
    {
        char const* name;
        bool read_waiting;
        std::vector<step> steps;
        char const* delivered;
    };
    fin_case const cases[] = {
        {"into the waiting read", true, {{true, 1001, "secret"}}, "secret"},
        {"kept for the next read", false, {{true, 1001, "secret"}}, "secret"},
        {"after data", true, {{false, 1001, "head"}, {true, 1002, "tail"}}, "headtail"},
        {"ahead of the data before it", true, {{true, 1002, "tail"}, {false, 1001, "head"}}, "headtail"},
        {"a bare FIN ahead of the data before it", true, {{true, 1002, ""}, {false, 1001, "head"}}, "head"},
        {"a bare FIN ahead of a gap of two",
         false,
         {{true, 1003, ""}, {false, 1002, "tail"}, {false, 1001, "head"}},
         "headtail"},
    };
    for (fin_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        receiver r(1000);
        if (k.read_waiting) r.start_read();
        for (step const& s : k.steps) EXPECT_TRUE(s.fin ? r.fin(s.seq, s.payload) : r.data(s.seq, s.payload));
        r.batch_end();
        if (!k.read_waiting)
        {
            r.start_read();
            r.batch_end();
        }
        // The bytes come without an error; the read after them gets end of file.
        EXPECT_FALSE(r.read_ec) << r.read_ec.message();
        EXPECT_EQ(r.buf.substr(0, r.read), k.delivered);
        // Acknowledged up to the FIN itself.
        auto const fin = std::find_if(k.steps.begin(), k.steps.end(), [](step const& s) { return s.fin; });
        EXPECT_EQ(r.p.b->ack_nr(), fin->seq);
        r.start_read();
        r.batch_end();
        EXPECT_EQ(r.read_ec, boost::asio::error::eof);
        EXPECT_EQ(r.read, std::string(k.delivered).size());
        // Nothing past the FIN counts.
        EXPECT_TRUE(r.data(std::uint16_t(r.p.b->ack_nr() + 1), "late"));
        EXPECT_EQ(r.p.b->receive_buffered(), 0u);
    }
}

// The FIN overtakes the last data packet and the data comes a batch later: the reader gets the
// bytes and then end of file, and the peer's FIN is acknowledged, without the peer sending again.
TEST(utp_socket_impl, a_fin_ahead_of_missing_data_ends_the_stream_once_the_data_arrives)
{
    struct fin_case
    {
        char const* name;
        bool read_waiting; // a read waits, nothing buffered, while the gap is filled
        bool closed_first; // our own FIN is out, not yet acknowledged
        char const* fin_payload;
        char const* missing_payload;
    };
    fin_case const cases[] = {
        {"bare FIN, read waiting", true, false, "", "middle"},
        {"bare FIN, read started after", false, false, "", "middle"},
        {"bare FIN, our FIN out, read waiting", true, true, "", "middle"},
        {"bare FIN, our FIN out, read started after", false, true, "", "middle"},
        {"FIN with payload, read waiting", true, false, "tail", "middle"},
        {"FIN with payload, our FIN out, read started after", false, true, "tail", "middle"},
        // Nothing for the waiting read but the end of the stream.
        {"bare FIN, an empty packet fills the gap, read waiting", true, false, "", ""},
        {"bare FIN, an empty packet fills the gap, our FIN out, read waiting", true, true, "", ""},
        {"FIN with payload, an empty packet fills the gap, read waiting", true, false, "tail", ""},
    };
    for (fin_case const& k : cases)
    {
        SCOPED_TRACE(k.name);
        receiver r(1000);
        r.start_read();
        EXPECT_TRUE(r.data(1001, "first"));
        r.batch_end();
        ASSERT_EQ(r.buf.substr(0, r.read), "first");
        r.read = 0;
        if (k.closed_first)
        {
            r.p.sb->close();
            ASSERT_EQ(r.p.b->state(), utp_state::fin_sent);
        }
        r.p.mb.take_sent();
        if (k.read_waiting) r.start_read();

        // 1002 is missing; the FIN 1003 arrives alone.
        EXPECT_TRUE(r.fin(1003, k.fin_payload));
        r.batch_end();
        auto const early = r.p.mb.take_sent();
        ASSERT_FALSE(early.empty());
        EXPECT_EQ(header_of(early.back().bytes).ack_nr, 1001); // the FIN is not acknowledged yet
        EXPECT_EQ(r.read, 0u);

        // The missing packet: the stream ends with it.
        EXPECT_TRUE(r.data(1002, k.missing_payload));
        r.batch_end();
        auto const late = r.p.mb.take_sent();
        ASSERT_FALSE(late.empty());
        EXPECT_EQ(header_of(late.back().bytes).ack_nr, 1003);
        EXPECT_EQ(header_of(late.back().bytes).extension, 0);
        if (!k.read_waiting)
        {
            r.start_read();
            r.batch_end();
        }
        std::string const rest = std::string(k.missing_payload) + k.fin_payload;
        if (!rest.empty())
        {
            EXPECT_FALSE(r.read_ec) << r.read_ec.message();
            EXPECT_EQ(r.buf.substr(0, r.read), rest);
            r.start_read();
            r.batch_end();
        }
        EXPECT_EQ(r.read_ec, boost::asio::error::eof);
        EXPECT_EQ(r.read, rest.size());
        EXPECT_EQ(r.p.b->state(), k.closed_first ? utp_state::fin_sent : utp_state::connected);
    }
}

TEST(utp_socket_impl, reset_ends_the_socket_with_connection_reset)
{
    receiver r(1000);
    r.start_read();
    EXPECT_TRUE(r.p.b->incoming_packet(
        make_datagram({utp_type::reset, r.peer_id, 1001, std::uint16_t(r.p.b->seq_nr() - 1)}), r.p.ea, r.p.mb.clock));
    r.batch_end();
    EXPECT_EQ(r.read_ec, boost::asio::error::connection_reset);
    EXPECT_EQ(r.p.b->state(), utp_state::deleted);
    EXPECT_EQ(r.p.sb->get_impl(), nullptr);
    // The socket never sends a RESET of its own.
    for (auto const& d : r.p.mb.sent) EXPECT_NE(type_of(d.bytes), utp_type::reset);
}

TEST(utp_socket_impl, close_reason_both_ways)
{
    receiver r(1000);
    // 300 = 00 00 01 2C, after a selective acknowledgement that chains to it.
    EXPECT_TRUE(r.data(1001, "", byte_string({3, 1, 0, 0, 4, 0, 0, 1, 0x2c}), utp_ext_sack));
    EXPECT_EQ(r.p.sb->get_close_reason(), 300);

    r.p.sb->set_close_reason(300);
    std::string const msg = "bye";
    r.p.sb->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
    auto const sent = r.p.mb.take_sent();
    ASSERT_FALSE(sent.empty());
    std::string const& d = sent.back().bytes;
    EXPECT_EQ(header_of(d).extension, utp_ext_close_reason);
    EXPECT_EQ(d.substr(20, 6), byte_string({0, 4, 0, 0, 1, 0x2c}));
    EXPECT_EQ(d.substr(26), msg);
}

TEST(utp_socket_impl, bad_extension_chain_is_counted_after_its_acks)
{
    utp_pair p;
    p.connect();
    std::string const msg = pattern(500);
    p.sa->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
    auto const sent = p.ma.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    std::uint16_t const seq = header_of(sent[0].bytes).seq_nr;
    auto const invalid = p.ma.counter(counters::utp_invalid_pkts_in);
    packet_spec s{utp_type::state, p.a->recv_id(), p.b->seq_nr(), seq};
    s.extension = utp_ext_sack;
    s.extensions = byte_string({0, 9, 1}); // claims 9 bytes, has 1
    EXPECT_TRUE(p.a->incoming_packet(make_datagram(s), p.eb, p.ma.clock));
    EXPECT_EQ(p.ma.counter(counters::utp_invalid_pkts_in), invalid + 1);
    EXPECT_EQ(p.a->acked_up_to(), seq);
    EXPECT_EQ(p.a->bytes_in_flight(), 0);
}

TEST(utp_socket_impl, data_that_acknowledges_the_syn_is_delivered)
{
    utp_pair p;
    p.start_connect(100);
    std::uint16_t const syn_seq = header_of(p.ma.take_sent()[0].bytes).seq_nr;
    std::string buf(16, '\0');
    std::size_t got = 0;
    // The acceptor's STATE was lost: its first DATA connects us and must reach the reader.
    EXPECT_TRUE(p.a->incoming_packet(make_datagram({utp_type::data, 99, 7000, syn_seq, 1024 * 1024, 0, 0, 0, {}, "hi"}),
                                     p.eb, p.ma.clock));
    EXPECT_EQ(p.a->state(), utp_state::connected);
    EXPECT_EQ(p.a->ack_nr(), 7000);
    p.sa->async_read_some(boost::asio::buffer(buf), [&](error_code const&, std::size_t n) { got = n; });
    p.run();
    EXPECT_EQ(buf.substr(0, got), "hi");
}

TEST(utp_socket_impl, an_unanswered_syn_is_resent_with_growing_delays_then_times_out)
{
    utp_pair p;
    p.start_connect();
    std::string const syn = p.ma.take_sent().at(0).bytes;
    // Resent utp_syn_resends (2) times: 3 s after creation, then 6 s and 12 s later.
    for (auto const wait : {3000ms, 6000ms})
    {
        p.advance(wait);
        p.a->tick(p.ma.clock);
        EXPECT_TRUE(p.ma.sent.empty());
        p.advance(1ms);
        p.a->tick(p.ma.clock);
        auto const resent = p.ma.take_sent();
        ASSERT_EQ(resent.size(), 1u);
        EXPECT_EQ(type_of(resent[0].bytes), utp_type::syn);
        EXPECT_EQ(header_of(resent[0].bytes).seq_nr, header_of(syn).seq_nr);
        EXPECT_EQ(header_of(resent[0].bytes).connection_id, header_of(syn).connection_id);
        EXPECT_EQ(p.a->state(), utp_state::syn_sent);
    }
    p.advance(12000ms);
    p.a->tick(p.ma.clock);
    p.run();
    EXPECT_EQ(p.connect_result, boost::asio::error::would_block);
    p.advance(1ms);
    p.a->tick(p.ma.clock);
    p.run();
    EXPECT_EQ(p.connect_result, boost::asio::error::timed_out);
    EXPECT_EQ(p.a->state(), utp_state::deleted);
    EXPECT_EQ(p.ma.counter(counters::utp_timeout), 3);
}

TEST(utp_socket_impl, a_resent_syn_whose_answer_was_lost_is_answered_again)
{
    utp_pair p;
    p.start_connect();
    std::string const syn = p.ma.take_sent().at(0).bytes;
    p.make_acceptor(header_of(syn).connection_id);
    EXPECT_TRUE(p.b->incoming_packet(syn, p.ea, p.mb.clock));
    p.mb.end_batch();
    p.mb.take_sent(); // the answer is lost

    p.advance(3001ms);
    p.a->tick(p.ma.clock);
    auto const resent = p.ma.take_sent();
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_TRUE(p.b->incoming_packet(resent[0].bytes, p.ea, p.mb.clock));
    p.mb.end_batch();
    auto const answer = p.mb.take_sent();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(type_of(answer[0].bytes), utp_type::state);
    EXPECT_EQ(header_of(answer[0].bytes).ack_nr, header_of(syn).seq_nr);
    EXPECT_TRUE(p.a->incoming_packet(answer[0].bytes, p.eb, p.ma.clock));
    p.run();
    EXPECT_FALSE(p.connect_result) << p.connect_result.message();
    EXPECT_EQ(p.a->state(), utp_state::connected);
    EXPECT_EQ(p.b->state(), utp_state::connected);
}

TEST(utp_socket_impl, the_acceptor_sends_once_the_initiator_opened_its_window)
{
    utp_pair p;
    p.start_connect();
    std::string const syn = p.ma.take_sent().at(0).bytes;
    p.make_acceptor(header_of(syn).connection_id);
    EXPECT_TRUE(p.b->incoming_packet(syn, p.ea, p.mb.clock));
    std::string const hello = pattern(3000, 4);
    std::size_t written = 0;
    p.sb->async_write_some(boost::asio::buffer(hello), [&](error_code const&, std::size_t n) { written = n; });
    p.mb.end_batch();
    std::string got(hello.size(), '\0');
    std::size_t read = 0;
    p.sa->async_read_some(boost::asio::buffer(got), [&](error_code const&, std::size_t n) { read = n; });
    p.pump();
    EXPECT_FALSE(p.connect_result) << p.connect_result.message();
    // The SYN advertised no window: the acceptor holds its data back.
    EXPECT_EQ(read, 0u);

    // The initiator's first data carries its window, and the acceptor's data follows.
    std::string const first = pattern(100, 7);
    p.sa->async_write_some(boost::asio::buffer(first), [](error_code const&, std::size_t) {});
    std::string first_got(first.size(), '\0');
    std::size_t first_read = 0;
    p.sb->async_read_some(boost::asio::buffer(first_got), [&](error_code const&, std::size_t n) { first_read = n; });
    p.pump();
    p.run();
    EXPECT_EQ(first_got.substr(0, first_read), first.substr(0, first_read));
    EXPECT_GT(first_read, 0u);
    EXPECT_GT(written, 0u);
    ASSERT_GT(read, 0u);
    EXPECT_EQ(got.substr(0, read), hello.substr(0, read));
}

// Everything the initiator of a connected pair sends, with nothing acknowledged yet.
std::vector<sent_datagram> write_and_capture(utp_pair& p, std::string const& data)
{
    p.sa->async_write_some(boost::asio::buffer(data), [](error_code const&, std::size_t) {});
    return p.ma.take_sent();
}

TEST(utp_socket_impl, packets_are_floor_sized_until_the_window_allows_a_probe)
{
    utp_pair p;
    p.connect();
    EXPECT_EQ(p.a->mtu(), 1010);
    std::string const data = pattern(5000);
    auto const sent = write_and_capture(p, data);
    // A window of 1500 bytes: two 548-byte packets, no probe (1500 < 3 x 548).
    ASSERT_EQ(sent.size(), 2u);
    for (auto const& d : sent)
    {
        EXPECT_EQ(d.bytes.size(), 548u);
        EXPECT_FALSE(d.flags & udp_send_flags::dont_fragment);
    }
    EXPECT_TRUE(p.a->cwnd_full());

    utp_pair q;
    q.connect();
    q.a->set_cwnd(std::int64_t(10000) << 16);
    auto const probed = write_and_capture(q, pattern(990 + 3 * 528));
    ASSERT_FALSE(probed.empty());
    EXPECT_EQ(probed[0].bytes.size(), 1010u);
    EXPECT_TRUE(probed[0].flags & udp_send_flags::dont_fragment);
    for (std::size_t i = 1; i < probed.size(); ++i) EXPECT_EQ(probed[i].bytes.size(), 548u);
}

TEST(utp_socket_impl, message_too_long_lowers_the_ceiling_and_resends_without_dont_fragment)
{
    utp_pair p;
    p.connect();
    p.a->set_cwnd(std::int64_t(10000) << 16);
    p.ma.send_errors.push_back(boost::asio::error::message_size);
    std::string const data = pattern(700);
    auto const sent = write_and_capture(p, data);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].bytes.size(), 720u);
    EXPECT_FALSE(sent[0].flags & udp_send_flags::dont_fragment);
    EXPECT_EQ(p.a->mtu_ceiling(), 719);
    EXPECT_EQ(sent[0].bytes.substr(20), data);
}

TEST(utp_socket_impl, would_block_stalls_until_writable)
{
    utp_pair p;
    p.connect();
    p.ma.send_errors.push_back(boost::asio::error::would_block);
    std::string const data = pattern(300);
    std::size_t written = 0;
    p.sa->async_write_some(boost::asio::buffer(data), [&](error_code const&, std::size_t n) { written = n; });
    EXPECT_TRUE(p.ma.sent.empty());
    ASSERT_EQ(p.ma.stalled.size(), 1u);
    EXPECT_FALSE(p.a->deletable());
    p.ma.make_writable();
    auto const sent = p.ma.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.substr(20), data);
    p.run();
    EXPECT_EQ(written, 300u);
}

TEST(utp_socket_impl, what_a_batch_send_left_goes_out_in_order_once_writable)
{
    utp_pair p;
    p.connect();
    p.a->set_cwnd(std::int64_t(64 * 1024) << 16);
    // The probe goes alone and out; of the batch behind it the system takes one, then is full.
    p.ma.send_errors = {error_code(), error_code(), boost::asio::error::would_block};
    std::string const data = pattern(6000);
    std::size_t written = 0;
    p.sa->async_write_some(boost::asio::buffer(data), [&](error_code const&, std::size_t n) { written = n; });
    auto before = p.ma.take_sent();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(before[0].flags & udp_send_flags::dont_fragment);
    ASSERT_EQ(p.ma.stalled.size(), 1u);
    // Only what went out is in flight.
    EXPECT_EQ(p.a->bytes_in_flight(), std::int32_t(before[0].bytes.size() + before[1].bytes.size() - 40));
    EXPECT_EQ(p.ma.counter(counters::utp_packets_out), 2);

    p.ma.make_writable();
    p.run();
    EXPECT_EQ(written, data.size());
    // The close sends the small last packet Nagle holds, then the FIN.
    p.sa->close();
    for (auto const& d : p.ma.take_sent())
        if (type_of(d.bytes) == utp_type::data) before.push_back(d);
    std::string payload;
    for (std::size_t i = 0; i < before.size(); ++i)
    {
        EXPECT_EQ(header_of(before[i].bytes).seq_nr, std::uint16_t(header_of(before[0].bytes).seq_nr + i));
        payload += before[i].bytes.substr(utp_header_size);
    }
    ASSERT_EQ(payload.size(), data.size());
    EXPECT_TRUE(payload == data);
}

TEST(utp_socket_impl, nagle_holds_one_small_packet_until_close)
{
    utp_pair p;
    p.connect();
    auto first = write_and_capture(p, pattern(100));
    ASSERT_EQ(first.size(), 1u);
    p.run();
    // The first small packet is unacknowledged: the next 100 bytes wait.
    auto second = write_and_capture(p, pattern(100, 1));
    EXPECT_TRUE(second.empty());
    p.sa->close();
    auto after_close = p.ma.take_sent();
    ASSERT_GE(after_close.size(), 1u);
    EXPECT_EQ(after_close[0].bytes.substr(20), pattern(100, 1));
}

TEST(utp_socket_impl, two_sockets_move_data_and_close)
{
    utp_pair p;
    p.connect();
    std::string const data = pattern(200000);
    std::string got(data.size(), '\0');
    std::size_t received = 0;
    std::size_t written = 0;
    std::function<void()> write_more = [&] {
        p.sa->async_write_some(boost::asio::buffer(data.data() + written, data.size() - written),
                               [&](error_code const& ec, std::size_t n) {
                                   ASSERT_FALSE(ec);
                                   written += n;
                                   if (written < data.size()) write_more();
                               });
    };
    std::function<void()> read_more = [&] {
        p.sb->async_read_some(boost::asio::buffer(got.data() + received, got.size() - received),
                              [&](error_code const& ec, std::size_t n) {
                                  if (ec) return;
                                  received += n;
                                  if (received < got.size()) read_more();
                              });
    };
    write_more();
    read_more();
    for (int i = 0; i < 5000 && received < data.size(); ++i)
    {
        p.advance(1ms);
        p.pump();
    }
    EXPECT_EQ(received, data.size());
    EXPECT_TRUE(got == data);
    p.pump();

    p.sa->close();
    EXPECT_EQ(p.a->state(), utp_state::fin_sent);
    error_code eof;
    p.sb->async_read_some(boost::asio::buffer(got), [&](error_code const& ec, std::size_t) { eof = ec; });
    p.pump();
    EXPECT_EQ(eof, boost::asio::error::eof);
}

TEST(utp_socket_impl, a_reader_that_paused_until_the_window_closed_gets_the_rest)
{
    utp_pair p;
    p.connect();
    std::string const data = pattern(3 * 1024 * 1024);
    std::size_t written = 0;
    std::function<void()> write_more = [&] {
        p.sa->async_write_some(boost::asio::buffer(data.data() + written, data.size() - written),
                               [&](error_code const& ec, std::size_t n) {
                                   if (ec) return;
                                   written += n;
                                   if (written < data.size()) write_more();
                               });
    };
    write_more();
    // Nobody reads: the receiver's window closes and the sender waits.
    auto const step = [&] {
        p.advance(10ms);
        p.a->tick(p.ma.clock);
        p.b->tick(p.mb.clock);
        p.pump();
    };
    for (int i = 0; i < 2000; ++i) step();
    EXPECT_LT(written, data.size());
    EXPECT_EQ(p.a->state(), utp_state::connected);

    std::string got(data.size(), '\0');
    std::size_t received = 0;
    std::function<void()> read_more = [&] {
        p.sb->async_read_some(boost::asio::buffer(got.data() + received, got.size() - received),
                              [&](error_code const& ec, std::size_t n) {
                                  if (ec) return;
                                  received += n;
                                  if (received < got.size()) read_more();
                              });
    };
    read_more();
    // The read made room: the new window went out at once. That update is lost; the timer repeats it.
    auto const update = p.mb.take_sent();
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(type_of(update[0].bytes), utp_type::state);
    EXPECT_GE(header_of(update[0].bytes).wnd_size, utp_max_payload);
    for (int i = 0; i < 20000 && received < data.size(); ++i) step();
    EXPECT_EQ(received, data.size());
    EXPECT_TRUE(got == data);
}

TEST(utp_socket_impl, fin_goes_out_at_most_twice)
{
    utp_pair p;
    p.connect();
    error_code result;
    std::string buf(10, '\0');
    p.sa->async_read_some(boost::asio::buffer(buf), [&](error_code const& ec, std::size_t) { result = ec; });
    p.sa->close();
    EXPECT_EQ(p.a->state(), utp_state::fin_sent);
    int fins = 0;
    for (int i = 0; i < 20 && p.a->state() == utp_state::fin_sent; ++i)
    {
        for (auto const& d : p.ma.take_sent()) fins += type_of(d.bytes) == utp_type::fin;
        p.advance(10s);
        p.a->tick(p.ma.clock);
    }
    p.run();
    EXPECT_EQ(fins, 2);
    EXPECT_EQ(result, boost::asio::error::timed_out);
}

TEST(utp_socket_impl, retransmission_timeout)
{
    utp_pair p;
    p.make_acceptor(5);
    EXPECT_EQ(p.b->retransmit_timeout(), 3000); // state none
    utp_pair q;
    q.start_connect();
    q.a->set_state(utp_state::connected);
    struct row
    {
        int timeouts;
        int expected;
    };
    for (row const r : {row{0, 500}, row{1, 1500}, row{3, 4500}, row{6, 500 + 32000}, row{7, 60000}})
    {
        q.a->set_timeouts(r.timeouts);
        EXPECT_EQ(q.a->retransmit_timeout(), r.expected) << r.timeouts;
    }
    q.a->set_timeouts(0);
    for (int i = 0; i < 16; ++i) q.a->add_rtt_sample(i % 2 == 0 ? 400 : 800);
    EXPECT_GT(q.a->retransmit_timeout(), 600);
    // An unanswered SYN's doubling wait stops at the cap, also from the largest connect timeout.
    utp_pair s;
    s.ma.settings.set_int(settings_pack::utp_connect_timeout, std::numeric_limits<int>::max());
    s.start_connect();
    for (int const timeouts : {0, 1, 5})
    {
        s.a->set_timeouts(timeouts);
        EXPECT_EQ(s.a->retransmit_timeout(), 60000) << timeouts;
    }
}

TEST(utp_socket_impl, mtu_limits)
{
    utp_pair p;
    p.start_connect(); // the fake reports a ceiling of 1472
    EXPECT_EQ(p.a->mtu(), 1010);
    EXPECT_EQ(p.a->mtu_floor(), 548);
    EXPECT_EQ(p.a->cwnd() >> 16, 1500);

    utp_pair q;
    q.ma.mtu = 500;
    q.start_connect();
    EXPECT_EQ(q.a->mtu(), 500);
    EXPECT_EQ(q.a->mtu_floor(), 500);
    EXPECT_EQ(q.a->mtu_ceiling(), 500);
}

// A connected initiator outside slow start whose window is the given number of bytes.
struct ledbat_case
{
    utp_pair p;
    explicit ledbat_case(std::int64_t cwnd_bytes)
    {
        p.start_connect();
        p.a->set_state(utp_state::connected);
        p.a->set_cwnd(cwnd_bytes << 16);
    }
};

TEST(utp_socket_impl, ledbat_window)
{
    struct row
    {
        char const* name;
        std::uint32_t delay_us;
        bool saturated;
        std::int64_t change; // bytes per window of acknowledged data
    };
    row const rows[] = {
        {"half the target grows half the gain", 50000, true, 1500},
        {"twice the target shrinks by the gain", 200000, true, -3000},
        {"not saturated: no change", 200000, false, 0},
        {"no delay: the whole gain", 0, true, 3000},
    };
    for (row const& r : rows)
    {
        ledbat_case c(30000);
        c.p.a->on_loss(c.p.a->seq_nr(), c.p.ma.clock); // leaves slow start with 15,000 bytes
        std::int64_t const start = c.p.a->cwnd();
        std::int32_t const in_flight = r.saturated ? std::int32_t(start >> 16) : 1000;
        c.p.a->set_bytes_in_flight(r.saturated ? in_flight - 1000 : in_flight);
        c.p.a->ledbat_update(1000, r.delay_us, r.saturated ? in_flight : 1000);
        std::int64_t const change = (c.p.a->cwnd() - start) >> 16;
        // One window of acknowledged data changes it by the row's figure; this is 1000 bytes of it.
        std::int64_t const expected = r.change * 1000 / in_flight;
        EXPECT_NEAR(double(change), double(expected), 2.0) << r.name;
    }

    // A delay at twice the target ends slow start and halves ssthresh; never below one mtu.
    ledbat_case c(1500);
    EXPECT_TRUE(c.p.a->slow_start());
    c.p.a->set_bytes_in_flight(1000);
    c.p.a->ledbat_update(1000, 200000, 1500);
    EXPECT_FALSE(c.p.a->slow_start());
    EXPECT_EQ(c.p.a->ssthresh(), 750u);
    EXPECT_EQ(c.p.a->cwnd() >> 16, std::max(1500 - 2000, c.p.a->mtu()));

    // Slow start grows by the acknowledged bytes.
    ledbat_case s(20000);
    s.p.a->set_bytes_in_flight(19500);
    s.p.a->ledbat_update(1000, 0, 20000);
    EXPECT_EQ(s.p.a->cwnd() >> 16, 21000); // the exponential 1000 beats the linear 150
}

TEST(utp_socket_impl, a_window_growth_near_the_top_stops_just_below_it)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max(); // 2^63 - 1
    // Slow start grows by acked × 65536; the window starts so far up that this reaches the top.
    constexpr std::int64_t acked = std::int64_t(3) << 45;
    struct row
    {
        char const* name;
        std::int64_t room; // top - cwnd before the update
        std::int64_t cwnd_after;
    };
    row const rows[] = {
        {"a gain ending two below the top is kept", (acked << 16) + 2, top - 2},
        {"a gain ending one below the top is kept", (acked << 16) + 1, top - 1},
        {"a gain reaching the top stops one below it", acked << 16, top - 1},
        {"a gain past the top stops one below it", (acked << 16) - 5, top - 1},
    };
    for (row const& r : rows)
    {
        utp_pair p;
        p.start_connect();
        p.a->set_state(utp_state::connected);
        p.a->set_cwnd(top - r.room);
        ASSERT_TRUE(p.a->slow_start()) << r.name;
        p.a->ledbat_update(acked, 0, std::int64_t(1) << 40);
        EXPECT_EQ(p.a->cwnd(), r.cwnd_after) << r.name;
    }
}

// A target of a microsecond, or the largest gain factor or loss multiplier, takes the window's gain
// or cut past 64 bits: it stops at the window's range instead of wrapping to the other end.
TEST(utp_socket_impl, extreme_gains_and_cuts_stop_at_the_window_range)
{
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    constexpr int least = std::numeric_limits<int>::min();
    constexpr int most = std::numeric_limits<int>::max();
    struct row
    {
        char const* name;
        int value;
        bool loss; // a loss cut with the value as multiplier, else a whole window acknowledged 200 ms
                   // late with it as gain factor
        std::int64_t cwnd_bytes;
        std::int64_t cwnd_after; // 0: one mtu
    };
    row const rows[] = {
        {"a negative gain factor grows the window to its top", least, false, 15000, top - 1},
        {"the largest gain factor shrinks it to one mtu", most, false, 15000, 0},
        {"the largest multiplier keeps the exact cut", most, true, std::int64_t(1) << 20, 1475739525209569361},
        {"a negative multiplier leaves one mtu", least, true, std::int64_t(1) << 20, 0},
    };
    for (row const& r : rows)
    {
        ledbat_case c(r.cwnd_bytes);
        c.p.ma.settings.set_int(settings_pack::utp_target_delay, least);
        c.p.ma.settings.set_int(r.loss ? settings_pack::utp_loss_multiplier : settings_pack::utp_gain_factor, r.value);
        c.p.a->set_bytes_in_flight(0);
        if (r.loss)
            c.p.a->on_loss(c.p.a->seq_nr(), c.p.ma.clock);
        else
            c.p.a->ledbat_update(r.cwnd_bytes, 200000, r.cwnd_bytes);
        std::int64_t const expected = r.cwnd_after != 0 ? r.cwnd_after : std::int64_t(c.p.a->mtu()) << 16;
        EXPECT_EQ(c.p.a->cwnd(), expected) << r.name;
    }
}

TEST(utp_socket_impl, one_loss_cut_per_window_and_per_100ms)
{
    ledbat_case c(20000);
    std::int64_t const start = c.p.a->cwnd();
    c.p.a->on_loss(c.p.a->seq_nr(), c.p.ma.clock);
    EXPECT_EQ(c.p.a->cwnd(), start / 2);
    EXPECT_FALSE(c.p.a->slow_start());
    EXPECT_EQ(c.p.a->ssthresh(), 10000u);
    // Within 100 ms: no second cut, even past the loss mark.
    c.p.advance(50ms);
    c.p.a->on_loss(std::uint16_t(c.p.a->seq_nr() + 5), c.p.ma.clock);
    EXPECT_EQ(c.p.a->cwnd(), start / 2);
    // At or before the loss mark: no cut however late.
    c.p.advance(1s);
    c.p.a->on_loss(c.p.a->loss_mark(), c.p.ma.clock);
    EXPECT_EQ(c.p.a->cwnd(), start / 2);
    c.p.a->on_loss(std::uint16_t(c.p.a->loss_mark() + 1), c.p.ma.clock);
    EXPECT_EQ(c.p.a->cwnd(), start / 4);
    EXPECT_EQ(c.p.ma.counter(counters::utp_packet_loss), 4);
}

// The initiator sent `count` floor-sized packets that the receiver has not acknowledged.
struct outstanding
{
    utp_pair p;
    std::vector<std::uint16_t> seqs;
    explicit outstanding(int count)
    {
        p.connect();
        p.a->set_cwnd(std::int64_t(100000) << 16);
        p.a->on_loss(p.a->seq_nr(), p.ma.clock); // leave slow start; the window is then 50,000
        p.a->set_cwnd(std::int64_t(100000) << 16);
        p.advance(1s);
        // A probe of 990 payload bytes, then full floor-sized packets: nothing for Nagle to hold.
        std::string const data = pattern(std::size_t(990 + 528 * (count - 1)));
        for (auto const& d : write_and_capture(p, data)) seqs.push_back(header_of(d.bytes).seq_nr);
    }
    // A STATE from the receiver acknowledging up to ack with the given mask.
    void ack(std::uint16_t ack_nr, std::string mask = {})
    {
        packet_spec s{utp_type::state, p.a->recv_id(), p.b->seq_nr(), ack_nr};
        if (!mask.empty() || s.extension)
        {
            s.extension = utp_ext_sack;
            s.extensions = byte_string({0, int(mask.size())}) + mask;
        }
        p.a->incoming_packet(make_datagram(s), p.eb, p.ma.clock);
    }
};

TEST(utp_socket_impl, sack_resends_only_past_four_set_bits)
{
    outstanding o(10);
    ASSERT_EQ(o.seqs.size(), 10u);
    std::uint16_t const base = o.seqs[0]; // the probe arrived
    auto const resent = [&] { return o.p.ma.counter(counters::utp_packet_resend); };

    // seqs[1] missing; seqs[2..4] received: three bits, no resend.
    o.ack(base, byte_string({0x07}));
    EXPECT_EQ(resent(), 0);
    o.p.ma.take_sent();
    // A fourth bit (seqs[5]): seqs[1] is resent once, the window cut once.
    std::int64_t const cwnd = o.p.a->cwnd();
    o.ack(base, byte_string({0x0f}));
    EXPECT_EQ(resent(), 1);
    EXPECT_EQ(o.p.ma.counter(counters::utp_fast_retransmit), 1);
    EXPECT_EQ(o.p.a->cwnd(), cwnd / 2);
    auto const again = o.p.ma.take_sent();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(header_of(again[0].bytes).seq_nr, o.seqs[1]);
}

TEST(utp_socket_impl, three_duplicate_acks_resend_the_first_missing_packet)
{
    outstanding o(6);
    std::uint16_t const first = o.seqs[0];
    o.ack(first); // the first arrived, the second was lost
    o.p.ma.take_sent();
    for (int i = 0; i < 3; ++i) o.ack(first);
    EXPECT_EQ(o.p.ma.counter(counters::utp_fast_retransmit), 1);
    auto const sent = o.p.ma.take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(header_of(sent[0].bytes).seq_nr, o.seqs[1]);
}

TEST(utp_socket_impl, only_the_timer_resends_of_a_packet_count_towards_giving_up)
{
    outstanding o(10);
    std::uint16_t const base = o.seqs[0];
    std::uint16_t const lost = o.seqs[1];
    auto const last_sent = [&] {
        auto const sent = o.p.ma.take_sent();
        return sent.empty() ? -1 : int(header_of(sent.back().bytes).seq_nr);
    };
    auto const expire = [&] {
        o.p.advance(std::chrono::milliseconds(o.p.a->retransmit_timeout() + 1));
        o.p.a->tick(o.p.ma.clock);
    };

    // The packet is lost, and so is its fast resend once four later ones arrived.
    o.ack(base, byte_string({0x0f}));
    EXPECT_EQ(o.p.ma.counter(counters::utp_fast_retransmit), 1);
    EXPECT_EQ(last_sent(), lost);
    // The timer resends it, lost again; the peer is still there and answers what else it gets.
    expire();
    EXPECT_EQ(last_sent(), lost);
    o.ack(base, byte_string({0x0f}));
    // Three sends so far, yet only one by the timer: it is sent again rather than given up on.
    expire();
    EXPECT_EQ(o.p.a->state(), utp_state::connected);
    EXPECT_EQ(last_sent(), lost);

    // Its first send and the timer's resends make utp_num_resends (3) now: the next expiry fails.
    expire();
    EXPECT_EQ(o.p.a->error(), boost::asio::error::timed_out);
}

// Also a window near its top, which loss cuts with a large utp_loss_multiplier reach: times 2 it
// wrapped the 64-bit product to a negative window, and the window fell to one mtu.
TEST(utp_socket_impl, an_idle_window_decays_to_two_thirds)
{
    struct row
    {
        std::int64_t cwnd;
        std::int64_t decayed;
    };
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    row const rows[] = {
        {std::int64_t(30000) << 16, std::int64_t(20000) << 16},
        {(std::int64_t(30000) << 16) + 2, (std::int64_t(20000) << 16) + 1},
        {std::int64_t(1) << 62, 3074457345618258602},
        {top - 1, 6148914691236517204},
    };
    for (row const& r : rows)
    {
        utp_pair p;
        p.connect();
        p.a->set_cwnd(r.cwnd);
        p.advance(10s);
        p.a->tick(p.ma.clock);
        EXPECT_EQ(p.a->cwnd(), r.decayed) << r.cwnd;
        EXPECT_EQ(p.a->timeouts(), 0); // nothing outstanding: not a timeout
    }
}

TEST(utp_socket_impl, state_gauges_follow_the_socket)
{
    utp_pair p;
    p.connect();
    EXPECT_EQ(p.ma.counter(counters::num_utp_connected), 1);
    EXPECT_EQ(p.mb.counter(counters::num_utp_connected), 1);
    p.sa->close();
    EXPECT_EQ(p.ma.counter(counters::num_utp_connected), 0);
    EXPECT_EQ(p.ma.counter(counters::num_utp_fin_sent), 1);
    p.pump();
    p.sa.reset();
    p.a_owner.reset();
    EXPECT_EQ(p.ma.counter(counters::num_utp_fin_sent) + p.ma.counter(counters::num_utp_close_wait)
                  + p.ma.counter(counters::num_utp_deleted),
              0);
}

} // namespace
} // namespace quillon::aux
