// uTP over real UDP on 127.0.0.1 and ::1: bulk data both ways, with and without a lossy shim,
// timeouts by moving the clock, and a dial to our own endpoint.
#include "utp_loopback.hpp"

#include "utp_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quillon/aux/random.hpp"
#include "quillon/error_code.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {
namespace {

using namespace test;

// Writes all of `data`, and reads `expected` bytes, on one stream.
struct transfer
{
    utp_stream& stream;
    std::string const& data;
    std::string received;
    std::size_t expected;
    std::size_t written = 0;
    error_code error;
    std::vector<char> buf = std::vector<char>(32 * 1024);

    transfer(utp_stream& s, std::string const& d, std::size_t expect) : stream(s), data(d), expected(expect) {}

    void start()
    {
        write();
        read();
    }
    void write()
    {
        if (written == data.size()) return;
        stream.async_write_some(boost::asio::buffer(data.data() + written, data.size() - written),
                                [this](error_code const& ec, std::size_t n) {
                                    if (ec) error = ec;
                                    written += n;
                                    if (!ec) write();
                                });
    }
    void read()
    {
        stream.async_read_some(boost::asio::buffer(buf), [this](error_code const& ec, std::size_t n) {
            received.append(buf.data(), n);
            if (ec) error = ec;
            if (!ec && received.size() < expected) read();
        });
    }
    bool done() const { return written == data.size() && received.size() == expected; }
};

// Reads a stream until a read fails, keeping every byte and the error that ended it.
struct read_to_end
{
    utp_stream& stream;
    std::string received;
    error_code error;
    bool ended = false;
    std::vector<char> buf = std::vector<char>(4096);

    explicit read_to_end(utp_stream& s) : stream(s) { read(); }
    void read()
    {
        stream.async_read_some(boost::asio::buffer(buf), [this](error_code const& ec, std::size_t n) {
            received.append(buf.data(), n);
            if (ec)
            {
                error = ec;
                ended = true;
                return;
            }
            read();
        });
    }
};

struct loopback
{
    boost::asio::io_context ioc;
    session_settings settings;
    counters stats;
    std::shared_ptr<loopback_node> a;
    std::shared_ptr<loopback_node> b;

    loopback(char const* address, loss_shim shim)
    {
        // A packet lost three times ends the connection by default; the lossy runs test that the
        // data arrives intact, not that policy.
        if (shim.drop > 0) settings.set_int(settings_pack::utp_num_resends, 10);
        auto const addr = boost::asio::ip::make_address(address);
        a = std::make_shared<loopback_node>(ioc, addr, shim, settings, stats);
        shim.seed += 1000;
        b = std::make_shared<loopback_node>(ioc, addr, shim, settings, stats);
        a->start();
        b->start();
    }

    // Runs until done() or the bound; when nothing is ready the clock moves and both managers tick.
    void run_until(std::function<bool()> const& done, int max_idle_steps = 3000)
    {
        int idle = 0;
        for (int i = 0; i < 2000000 && idle < max_idle_steps && !done(); ++i)
        {
            if (ioc.poll() > 0) continue;
            ++idle;
            a->flush_held();
            b->flush_held();
            loopback_now += std::chrono::milliseconds(100);
            a->manager.tick(loopback_now);
            b->manager.tick(loopback_now);
        }
    }

    udp::endpoint endpoint_of(loopback_node const& n)
    {
        error_code ec;
        return n.get_local_endpoint(ec);
    }

    // An outgoing stream from a, connected to b.
    std::unique_ptr<utp_stream> connect()
    {
        auto stream = a->make_stream();
        error_code connected = boost::asio::error::would_block;
        auto const to = endpoint_of(*b);
        stream->async_connect({to.address(), to.port()}, [&](error_code const& ec) { connected = ec; });
        run_until([&] { return connected != boost::asio::error::would_block; });
        EXPECT_FALSE(connected) << connected.message();
        return stream;
    }

    // The acceptor's stream, which appears with the initiator's first datagram.
    utp_stream* accept_after(utp_stream& initiator, std::string const& first_bytes)
    {
        initiator.async_write_some(boost::asio::buffer(first_bytes), [](error_code const&, std::size_t) {});
        run_until([&] { return !b->accepted.empty(); });
        EXPECT_EQ(b->accepted.size(), 1u);
        return b->accepted.empty() ? nullptr : b->accepted[0].get();
    }
};

bool has_address(char const* address)
{
    boost::asio::io_context ioc;
    error_code ec;
    udp::socket s(ioc);
    s.open(boost::asio::ip::make_address(address).is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) s.bind({boost::asio::ip::make_address(address), 0}, ec);
    return !ec;
}

// With shim_from_syn the shim also acts on the SYN and its answer, else only from the first data on.
void exchange(char const* address, loss_shim shim, std::size_t size, bool shim_from_syn = false)
{
    if (!has_address(address)) GTEST_SKIP() << address << " is not available";
    loopback l(address, shim);
    l.a->set_shim_active(shim_from_syn);
    l.b->set_shim_active(shim_from_syn);
    auto stream = l.connect();
    ASSERT_FALSE(testing::Test::HasFailure());
    l.a->set_shim_active(true);
    l.b->set_shim_active(true);

    std::string const from_a = pattern(size, 1);
    std::string const from_b = pattern(size, 2);
    transfer ta(*stream, from_a, from_b.size());
    ta.write();
    // The acceptor's stream appears with the first datagram.
    l.run_until([&] { return !l.b->accepted.empty(); });
    ASSERT_EQ(l.b->accepted.size(), 1u);
    transfer tb(*l.b->accepted[0], from_b, from_a.size());
    tb.start();
    ta.read();
    l.run_until([&] { return ta.done() && tb.done(); });
    EXPECT_FALSE(ta.error) << ta.error.message();
    EXPECT_FALSE(tb.error) << tb.error.message();
    ASSERT_EQ(tb.received.size(), from_a.size());
    ASSERT_EQ(ta.received.size(), from_b.size());
    EXPECT_TRUE(tb.received == from_a);
    EXPECT_TRUE(ta.received == from_b);

    // Both ends close; the sockets go once their FINs are acknowledged.
    stream.reset();
    l.b->accepted.clear();
    l.run_until([&] { return l.a->manager.num_sockets() == 0 && l.b->manager.num_sockets() == 0; });
    EXPECT_EQ(l.a->manager.num_sockets(), 0u);
    EXPECT_EQ(l.b->manager.num_sockets(), 0u);
}

TEST(utp_loopback, bulk_both_ways_ipv4) { exchange("127.0.0.1", {}, 4 * 1024 * 1024); }

TEST(utp_loopback, bulk_both_ways_ipv6) { exchange("::1", {}, 4 * 1024 * 1024); }

TEST(utp_loopback, through_drops_reordering_and_duplicates)
{
    for (unsigned seed : {1u, 2u, 3u})
    {
        SCOPED_TRACE(seed);
        exchange("127.0.0.1", {0.03, 0.02, 0.03, seed}, 1024 * 1024);
    }
    exchange("::1", {0.05, 0.05, 0.05, 7}, 512 * 1024);
}

TEST(utp_loopback, loss_reordering_and_duplicates_from_the_syn_on)
{
    struct shim_case
    {
        loss_shim shim;
        bool from_syn;
    };
    // A lost SYN or answer is resent, so even the connect goes through a lossy path.
    shim_case const cases[] = {
        {{0.10, 0, 0, 11}, true},        {{0.10, 0, 0, 12}, true}, {{0.10, 0.05, 0.05, 13}, true},
        {{0.01, 0.01, 0.01, 14}, true},  {{0, 0.10, 0, 15}, true}, {{0, 0, 0.10, 16}, true},
        {{0.01, 0.01, 0.01, 17}, false},
    };
    for (shim_case const& k : cases)
    {
        SCOPED_TRACE(testing::Message() << "drop " << k.shim.drop << " reorder " << k.shim.reorder << " duplicate "
                                        << k.shim.duplicate << " seed " << k.shim.seed);
        exchange("127.0.0.1", k.shim, 256 * 1024, k.from_syn);
    }
}

// Seeds this thread's generator so that the next outgoing socket's first sequence number lies
// within `margin` below the wrap: the manager draws its connection id first, then connect draws the
// sequence number.
void seed_for_sequence_near_wrap(std::uint32_t margin)
{
    for (unsigned seed = 1; seed < 1000000; ++seed)
    {
        random_engine().seed(seed);
        random(0xffff);
        if (random(0xffff) >= 0xffff - margin)
        {
            random_engine().seed(seed);
            return;
        }
    }
}

// Losses, reordering and duplicates while the sequence numbers wrap: the sender's resends and
// selective acknowledgements and the receiver's reorder buffer all span 65535 to 0.
TEST(utp_loopback, a_lossy_transfer_across_the_sequence_wrap)
{
    for (loss_shim const shim : {loss_shim{0.01, 0.01, 0.01, 21}, loss_shim{0.03, 0.01, 0.01, 22}})
    {
        SCOPED_TRACE(testing::Message() << "drop " << shim.drop << " seed " << shim.seed);
        loopback l("127.0.0.1", shim);
        seed_for_sequence_near_wrap(300);
        auto stream = l.connect();
        ASSERT_FALSE(testing::Test::HasFailure());
        std::uint16_t const first = stream->get_impl()->seq_nr();
        ASSERT_LE(std::uint16_t(0 - first), 300);
        l.a->set_shim_active(true);
        l.b->set_shim_active(true);

        std::string const data = pattern(4 * 1024 * 1024, 3);
        std::string const nothing;
        transfer sending(*stream, data, 0);
        sending.write();
        l.run_until([&] { return !l.b->accepted.empty(); });
        ASSERT_EQ(l.b->accepted.size(), 1u);
        transfer receiving(*l.b->accepted[0], nothing, data.size());
        receiving.read();
        l.run_until([&] { return sending.done() && receiving.done(); });
        EXPECT_FALSE(sending.error) << sending.error.message();
        EXPECT_FALSE(receiving.error) << receiving.error.message();
        ASSERT_EQ(receiving.received.size(), data.size());
        EXPECT_TRUE(receiving.received == data);
        // The numbers wrapped: far more packets went out than were left before 0.
        EXPECT_LT(stream->get_impl()->seq_nr(), first);
        EXPECT_GT(l.stats[counters::utp_packet_resend], 0);
    }
}

// Closing ends only our direction. Bytes the peer sent before our FIN reached it are still read:
// the read that waited at the close gets them, and only the read after it ends with end of file.
TEST(utp_loopback, bytes_the_peer_sent_before_seeing_our_fin_reach_the_read_waiting_at_close)
{
    loopback l("127.0.0.1", {});
    auto stream = l.connect();
    std::string const hello = "hello";
    utp_stream* const accepted = l.accept_after(*stream, hello);
    ASSERT_NE(accepted, nullptr);
    utp_stream& acceptor = *accepted;

    read_to_end r(acceptor);
    l.run_until([&] { return r.received.size() >= hello.size(); });
    ASSERT_EQ(r.received, hello);

    // Nothing runs between these: the initiator's bytes leave before our FIN reaches it.
    std::string const late = pattern(3000, 5);
    std::size_t late_written = 0;
    acceptor.close();
    stream->async_write_some(boost::asio::buffer(late),
                             [&](error_code const& ec, std::size_t n) { late_written = ec ? 0 : n; });
    l.run_until([&] { return r.ended; });
    ASSERT_GT(late_written, 0u);
    EXPECT_EQ(r.received.size(), hello.size() + late_written);
    EXPECT_TRUE(r.received == hello + late.substr(0, late_written));
    EXPECT_EQ(r.error, boost::asio::error::eof);
}

// The initiator's last data packet is held back behind its FIN, which carries no payload: the
// stream ends as soon as the data arrives, with nothing resent.
TEST(utp_loopback, a_bare_fin_ahead_of_the_last_data_ends_the_stream_once_the_data_arrives)
{
    loopback l("127.0.0.1", {0, 0, 1, 1});
    auto stream = l.connect();
    std::string const hello = "hello";
    utp_stream* const accepted = l.accept_after(*stream, hello);
    ASSERT_NE(accepted, nullptr);

    read_to_end r(*accepted);
    l.run_until([&] { return r.received == hello && stream->get_impl()->bytes_in_flight() == 0; });
    ASSERT_EQ(r.received, hello);

    // From here every datagram of the initiator is held back to follow its next one.
    l.a->set_shim_active(true);
    std::string const tail = "tail";
    bool written = false;
    stream->async_write_some(boost::asio::buffer(tail),
                             [&](error_code const& ec, std::size_t n) { written = !ec && n == tail.size(); });
    l.ioc.poll();
    l.ioc.restart();
    ASSERT_TRUE(written);
    stream->close();
    l.run_until([&] { return r.ended; }, 4);
    EXPECT_EQ(r.received, hello + tail);
    EXPECT_EQ(r.error, boost::asio::error::eof);
    EXPECT_EQ(l.stats[counters::utp_packet_resend], 0);
    EXPECT_EQ(l.stats[counters::utp_timeout], 0);
}

// Streams kept past their managers (the session went first) learn that their sockets are gone: a
// waiting read is aborted, later calls answer not connected, and nothing touches a freed socket.
TEST(utp_loopback, streams_kept_past_their_managers_see_their_sockets_gone)
{
    loopback l("127.0.0.1", {});
    std::unique_ptr<utp_stream> initiator = l.connect();
    utp_stream* const accepted = l.accept_after(*initiator, "hello");
    ASSERT_NE(accepted, nullptr);
    // The acceptor's stream is kept without a handler waiting, the initiator's with a read waiting.
    std::unique_ptr<utp_stream> acceptor = std::move(l.b->accepted[0]);
    std::array<char, 16> buf{};
    error_code waiting = boost::asio::error::would_block;
    initiator->async_read_some(boost::asio::buffer(buf), [&](error_code const& ec, std::size_t) { waiting = ec; });
    l.ioc.poll();
    ASSERT_EQ(waiting, boost::asio::error::would_block);

    l.a.reset();
    l.b.reset();
    l.ioc.restart();
    l.ioc.poll();
    EXPECT_EQ(waiting, boost::asio::error::operation_aborted);

    for (utp_stream* s : {initiator.get(), acceptor.get()})
    {
        EXPECT_EQ(s->get_impl(), nullptr);
        EXPECT_EQ(s->available(), 0u);
        error_code ec;
        s->remote_endpoint(ec);
        EXPECT_EQ(ec, boost::asio::error::not_connected);
        error_code read = boost::asio::error::would_block;
        s->async_read_some(boost::asio::buffer(buf), [&](error_code const& e, std::size_t) { read = e; });
        s->close();
        s->set_close_reason(1);
        l.ioc.restart();
        l.ioc.poll();
        EXPECT_EQ(read, boost::asio::error::not_connected);
    }
    initiator.reset();
    acceptor.reset();
}

TEST(utp_loopback, connect_to_a_silent_port_times_out_after_resending_the_syn)
{
    loopback l("127.0.0.1", {});
    // A bound socket that nobody reads.
    udp::socket silent(l.ioc, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto stream = l.a->make_stream();
    error_code connected = boost::asio::error::would_block;
    auto const to = silent.local_endpoint();
    time_point const start = loopback_now;
    stream->async_connect({to.address(), to.port()}, [&](error_code const& ec) { connected = ec; });
    l.run_until([&] { return connected != boost::asio::error::would_block; });
    EXPECT_EQ(connected, boost::asio::error::timed_out);
    // 3 s, 6 s and 12 s, each expiry noticed at the next 100 ms tick: the SYN went out three times.
    EXPECT_LE(loopback_now - start, std::chrono::milliseconds(21300));
    EXPECT_GE(loopback_now - start, std::chrono::milliseconds(21000));
    EXPECT_EQ(l.stats[counters::utp_timeout], 3);
}

// A dial to our own endpoint gets our own SYN back: it ends at once as a connection to ourselves,
// accepts nothing and leaves no socket behind.
TEST(utp_loopback, a_dial_to_our_own_endpoint_ends_as_a_connection_to_ourselves)
{
    for (char const* address : {"127.0.0.1", "::1"})
    {
        SCOPED_TRACE(address);
        if (!has_address(address)) continue;
        loopback l(address, {});
        auto stream = l.a->make_stream();
        error_code connected = boost::asio::error::would_block;
        auto const own = l.endpoint_of(*l.a);
        time_point const start = loopback_now;
        stream->async_connect({own.address(), own.port()}, [&](error_code const& ec) { connected = ec; });
        l.run_until([&] { return connected != boost::asio::error::would_block; });
        EXPECT_EQ(connected, errors::make_error_code(errors::self_connection)) << connected.message();
        // Before the first resend of the SYN.
        EXPECT_LT(loopback_now - start, std::chrono::seconds(3));
        EXPECT_EQ(l.stats[counters::utp_timeout], 0);
        EXPECT_TRUE(l.a->accepted.empty());
        stream.reset();
        l.run_until([&] { return l.a->manager.num_sockets() == 0; });
        EXPECT_EQ(l.a->manager.num_sockets(), 0u);
    }
}

} // namespace
} // namespace quillon::aux
