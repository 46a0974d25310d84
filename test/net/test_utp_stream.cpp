// The stream's rules: one waiting read and write, errors without a socket, completions posted.
#include "quillon/aux/utp_stream.hpp"

#include "utp_test_support.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

using namespace test;

struct result
{
    error_code ec = boost::asio::error::would_block; // not called yet
    std::size_t bytes = 99;
    int calls = 0;
    auto handler()
    {
        return [this](error_code const& e, std::size_t n) {
            ec = e;
            bytes = n;
            ++calls;
        };
    }
};

TEST(utp_stream, without_a_socket_everything_is_not_connected)
{
    boost::asio::io_context ioc;
    utp_stream s(ioc);
    char buf[4];
    result r, w;
    error_code c = boost::asio::error::would_block;
    s.async_read_some(boost::asio::buffer(buf), r.handler());
    s.async_write_some(boost::asio::buffer(buf), w.handler());
    s.async_connect({}, [&](error_code const& ec) { c = ec; });
    // Posted, never run inside the call.
    EXPECT_EQ(r.calls, 0);
    ioc.poll();
    EXPECT_EQ(r.ec, boost::asio::error::not_connected);
    EXPECT_EQ(w.ec, boost::asio::error::not_connected);
    EXPECT_EQ(c, boost::asio::error::not_connected);
    EXPECT_EQ(r.bytes, 0u);

    error_code ec;
    EXPECT_EQ(s.read_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    EXPECT_EQ(s.write_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    s.local_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    auto const remote = s.remote_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    EXPECT_TRUE(remote.address().is_v4());
    EXPECT_EQ(s.available(), 0u);
}

TEST(utp_stream, one_read_and_one_write_at_a_time)
{
    utp_pair p;
    p.connect();
    char buf[16];
    result first, second, empty;
    p.sa->async_read_some(boost::asio::buffer(buf), first.handler());
    p.sa->async_read_some(boost::asio::buffer(buf), second.handler());
    p.run();
    EXPECT_EQ(second.ec, boost::asio::error::operation_not_supported);
    EXPECT_EQ(first.calls, 0); // still waiting

    // Empty buffers complete at once and do not count as a waiting read.
    utp_pair q;
    q.connect();
    q.sa->async_read_some(boost::asio::mutable_buffer(buf, 0), empty.handler());
    q.run();
    EXPECT_FALSE(empty.ec);
    EXPECT_EQ(empty.bytes, 0u);
    result after;
    std::string const msg = "abc";
    // The initiator speaks first: its SYN advertised no window.
    q.sa->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
    q.sb->async_read_some(boost::asio::buffer(buf), after.handler());
    q.pump();
    EXPECT_FALSE(after.ec);
    EXPECT_EQ(std::string(buf, after.bytes), "abc");
}

TEST(utp_stream, the_handler_slot_is_free_before_the_handler_runs)
{
    utp_pair p;
    p.connect();
    char buf[16];
    std::string const msg = "ping";
    result next;
    p.sb->async_read_some(boost::asio::buffer(buf), [&](error_code const& ec, std::size_t) {
        ASSERT_FALSE(ec);
        p.sb->async_read_some(boost::asio::buffer(buf), next.handler());
    });
    p.sa->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
    p.pump();
    EXPECT_EQ(next.calls, 0); // waiting, not refused
}

TEST(utp_stream, writes_after_close_and_after_the_fin)
{
    utp_pair p;
    p.connect();
    std::string const big = pattern(20000);
    result pending, after_close;
    p.sa->async_write_some(boost::asio::buffer(big), pending.handler());
    p.run();
    // The window took part of it; the rest waits. close ends that write with end of file.
    p.sa->async_write_some(boost::asio::buffer(big), pending.handler());
    p.sa->close();
    p.run();
    EXPECT_EQ(pending.ec, boost::asio::error::eof);

    // Stalled, the FIN waits; a write before it went out gets end of file.
    utp_pair s;
    s.connect();
    s.ma.send_errors.push_back(boost::asio::error::would_block);
    s.sa->async_write_some(boost::asio::buffer(big.data(), 100), [](error_code const&, std::size_t) {});
    s.sa->close();
    EXPECT_EQ(s.a->state(), utp_state::connected);
    s.sa->async_write_some(boost::asio::buffer(big), after_close.handler());
    s.run();
    EXPECT_EQ(after_close.ec, boost::asio::error::eof);
    EXPECT_EQ(after_close.bytes, 0u);
    // Writable again: the data, then the FIN.
    s.ma.make_writable();
    auto const sent = s.ma.take_sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front().bytes.substr(20), big.substr(0, 100));
    EXPECT_EQ(type_of(sent.back().bytes), utp_type::fin);
    EXPECT_EQ(s.a->state(), utp_state::fin_sent);

    utp_pair q;
    q.connect();
    q.sa->close();
    ASSERT_EQ(q.a->state(), utp_state::fin_sent);
    result after_fin;
    q.sa->async_write_some(boost::asio::buffer(big), after_fin.handler());
    q.run();
    EXPECT_EQ(after_fin.ec, boost::asio::error::broken_pipe);
}

// Closing ends only the local direction: a waiting read is not ended by the close but by the
// socket's own end, here when the peer acknowledges the FIN (when it never does, the timer's give-up
// ends it with timed out).
TEST(utp_stream, a_read_waiting_at_close_ends_when_the_fin_is_acknowledged)
{
    utp_pair p;
    p.connect();
    char buf[16];
    result waiting;
    p.sa->async_read_some(boost::asio::buffer(buf), waiting.handler());
    p.sa->close();
    p.run();
    EXPECT_EQ(waiting.calls, 0);
    EXPECT_EQ(p.a->state(), utp_state::fin_sent);

    p.pump();
    EXPECT_EQ(waiting.calls, 1);
    EXPECT_EQ(waiting.ec, boost::asio::error::eof);
    EXPECT_EQ(waiting.bytes, 0u);
    // The handler is gone with the socket: the stream holds nothing that keeps its owner alive.
    EXPECT_EQ(p.sa->get_impl(), nullptr);
}

// The peer saw our FIN and its acknowledgement was lost: its next data packet carries that
// acknowledgement. The data is read, whether a read waited or comes later, before end of file.
TEST(utp_stream, data_that_acknowledges_our_fin_is_read_before_end_of_file)
{
    for (bool const read_waiting : {true, false})
    {
        SCOPED_TRACE(read_waiting);
        utp_pair p;
        p.connect();
        char buf[16];
        result first, second;
        if (read_waiting) p.sb->async_read_some(boost::asio::buffer(buf), first.handler());
        p.sb->close();
        auto const fin = p.mb.take_sent();
        ASSERT_EQ(fin.size(), 1u);
        ASSERT_EQ(type_of(fin[0].bytes), utp_type::fin);
        p.a->incoming_packet(fin[0].bytes, p.eb, p.ma.clock);
        // Sent before the end of the batch, the data takes the place of the held acknowledgement.
        std::string const msg = "late";
        p.sa->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
        p.ma.end_batch();
        auto const data = p.ma.take_sent();
        ASSERT_EQ(data.size(), 1u);
        ASSERT_EQ(header_of(data[0].bytes).ack_nr, header_of(fin[0].bytes).seq_nr);
        EXPECT_TRUE(p.b->incoming_packet(data[0].bytes, p.ea, p.mb.clock));
        p.mb.end_batch();
        p.run();
        EXPECT_EQ(p.b->state(), utp_state::error_wait);

        if (!read_waiting) p.sb->async_read_some(boost::asio::buffer(buf), first.handler());
        p.run();
        EXPECT_FALSE(first.ec) << first.ec.message();
        EXPECT_EQ(std::string(buf, std::min(first.bytes, sizeof buf)), msg);
        p.sb->async_read_some(boost::asio::buffer(buf), second.handler());
        p.run();
        EXPECT_EQ(second.ec, boost::asio::error::eof);
        EXPECT_EQ(p.b->state(), utp_state::deleted);
    }
}

TEST(utp_stream, synchronous_read_and_write)
{
    utp_pair p;
    p.connect();
    char buf[8];
    error_code ec;
    EXPECT_EQ(p.sb->read_some(boost::asio::buffer(buf), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::would_block);

    std::string const msg = pattern(100000);
    std::size_t const taken = p.sa->write_some(boost::asio::buffer(msg), ec);
    EXPECT_FALSE(ec);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, msg.size()); // the window is small at first
    EXPECT_EQ(p.sa->write_some(boost::asio::buffer(msg.data() + taken, msg.size() - taken), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::would_block);
    p.pump();
    EXPECT_EQ(p.sb->available(), taken);
    std::string got(taken, '\0');
    EXPECT_EQ(p.sb->read_some(boost::asio::buffer(got), ec), taken);
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, msg.substr(0, taken));
}

TEST(utp_stream, moving_re_points_the_socket)
{
    utp_pair p;
    p.connect();
    utp_stream moved(std::move(*p.sb));
    EXPECT_EQ(moved.get_impl(), p.b);
    EXPECT_EQ(p.b->stream(), &moved);
    char buf[8];
    result old_side, new_side;
    p.sb->async_read_some(boost::asio::buffer(buf), old_side.handler());
    moved.async_read_some(boost::asio::buffer(buf), new_side.handler());
    std::string const msg = "moved";
    p.sa->async_write_some(boost::asio::buffer(msg), [](error_code const&, std::size_t) {});
    p.pump();
    EXPECT_EQ(old_side.ec, boost::asio::error::not_connected);
    EXPECT_FALSE(new_side.ec);
    EXPECT_EQ(std::string(buf, new_side.bytes), "moved");
}

TEST(utp_stream, destruction_aborts_waiters_and_still_sends_the_fin)
{
    utp_pair p;
    p.connect();
    char buf[8];
    result r;
    p.sa->async_read_some(boost::asio::buffer(buf), r.handler());
    p.sa.reset();
    p.run();
    EXPECT_EQ(r.ec, boost::asio::error::operation_aborted);
    EXPECT_FALSE(p.a->attached());
    EXPECT_EQ(p.a->stream(), nullptr);
    auto const sent = p.ma.take_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(type_of(sent.back().bytes), utp_type::fin);
    EXPECT_EQ(p.a->state(), utp_state::fin_sent);
    EXPECT_FALSE(p.a->deletable()); // lives on until the FIN is acknowledged
}

TEST(utp_stream, endpoints)
{
    utp_pair p;
    p.start_connect();
    error_code ec;
    auto const remote = p.sa->remote_endpoint(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(remote.port(), p.eb.port());

    // A socket that never connected.
    utp_pair q;
    q.make_acceptor(7);
    q.sb->remote_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
    // No listen socket behind it.
    q.sb->local_endpoint(ec);
    EXPECT_EQ(ec, boost::asio::error::not_connected);
}

} // namespace
} // namespace quillon::aux
