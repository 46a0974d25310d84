// A capturing stand-in for the uTP socket manager, with a clock the test moves, and helpers to
// build datagrams and to run one socket pair with datagrams carried by hand.
#pragma once

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_manager_interface.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace quillon::aux::test {

using udp = boost::asio::ip::udp;
using namespace std::chrono_literals;
using utp_state = utp_socket_impl::state_t;

// One captured send, header included in bytes, so header_of and type_of can be applied to it
// directly.
struct sent_datagram
{
    udp::endpoint to;
    std::string bytes;
    udp_send_flags_t flags;
};

// Nothing happens on its own here: sends are captured and requests only noted until the test calls
// end_batch or make_writable. The drained and stalled lists hold raw pointers that nothing removes
// when a socket is destroyed, so a listed socket must still exist at that call.
class fake_utp_manager final : public utp_manager_interface
{
public:
    time_point clock = time_point(1000s);
    std::vector<sent_datagram> sent;
    // Each send takes the next error, if any, instead of being captured.
    std::deque<error_code> send_errors;
    int mtu = 1472;
    std::vector<int> mtu_limits;
    utp_socket_impl* deferred = nullptr;
    std::vector<utp_socket_impl*> drained;
    std::vector<utp_socket_impl*> stalled;
    utp_packet_pool pool;
    session_settings settings;
    counters stats;

    time_point now() const override { return clock; }
    void send_datagram(std::weak_ptr<utp_socket_interface>, udp::endpoint const& ep, char const* data, int len,
                       error_code& ec, udp_send_flags_t flags) override
    {
        // A queued entry without an error uses up its turn and the datagram is still captured, so
        // {no error, would_block} fails only the second send. With an empty queue ec is left
        // untouched.
        if (!send_errors.empty())
        {
            ec = send_errors.front();
            send_errors.pop_front();
            if (ec) return;
        }
        sent.push_back({ep, std::string(data, std::size_t(len)), flags});
    }
    int mtu_for_address(boost::asio::ip::address const&) const override { return mtu; }
    void record_mtu_limit(int m) override { mtu_limits.push_back(m); }
    // There is one slot, not a list: a second socket on the same manager would displace the first.
    // Each manager in utp_pair serves one socket.
    void defer_ack(utp_socket_impl* s) override { deferred = s; }
    void cancel_deferred_ack(utp_socket_impl* s) override
    {
        if (deferred == s) deferred = nullptr;
    }
    void notify_when_drained(utp_socket_impl* s) override { drained.push_back(s); }
    void notify_when_writable(utp_socket_impl* s) override { stalled.push_back(s); }
    packet_ptr acquire_packet(int size) override { return pool.acquire(size); }
    void release_packet(packet_ptr p) override { pool.release(std::move(p)); }
    int int_setting(int id) const override { return settings.get_int(id); }
    void inc_stats_counter(int counter, int delta) override { stats.inc_stats_counter(counter, delta); }

    // What the real manager does at the end of a receive batch.
    void end_batch()
    {
        // The slot is emptied before the call, so an acknowledgement deferred again during the
        // flush is kept for the next batch.
        if (utp_socket_impl* s = std::exchange(deferred, nullptr)) s->flush_deferred_ack();
        // Working on a moved-out list lets a callback register its socket again without disturbing
        // the loop; that entry waits for the next batch.
        auto list = std::move(drained);
        drained.clear();
        for (utp_socket_impl* s : list) s->drained();
    }
    void make_writable()
    {
        // A socket that stalls again inside writable() lands in the fresh list and waits for the
        // next call.
        auto list = std::move(stalled);
        stalled.clear();
        for (utp_socket_impl* s : list) s->writable();
    }
    std::vector<sent_datagram> take_sent() { return std::exchange(sent, {}); }
    std::int64_t counter(int index) const { return stats[index]; }
};

struct packet_spec
{
    utp_type type = utp_type::data;
    std::uint16_t connection_id = 0;
    std::uint16_t seq_nr = 0;
    std::uint16_t ack_nr = 0;
    std::uint32_t wnd_size = 1024 * 1024;
    std::uint32_t timestamp = 0;
    std::uint32_t timestamp_difference = 0;
    std::uint8_t extension = 0;
    std::string extensions;
    std::string payload;
};

// The parts are joined as header, extensions, payload. The extension field and the extension bytes
// are not checked against each other, so the caller must keep them consistent.
inline std::string make_datagram(packet_spec const& p)
{
    utp_header h;
    h.type = std::uint8_t(p.type);
    h.extension = p.extension;
    h.connection_id = p.connection_id;
    h.seq_nr = p.seq_nr;
    h.ack_nr = p.ack_nr;
    h.wnd_size = p.wnd_size;
    h.timestamp_microseconds = p.timestamp;
    h.timestamp_difference_microseconds = p.timestamp_difference;
    std::string d(utp_header_size, '\0');
    write_utp_header(h, d.data());
    return d + p.extensions + p.payload;
}

// The string must hold a whole header, since only a pointer is passed on and no length can be
// checked.
inline utp_header header_of(std::string const& d) { return read_utp_header(d.data()); }
inline utp_type type_of(std::string const& d) { return utp_type(header_of(d).type); }

// Taking ints lets values such as 0xff be listed without a narrowing error, and zero bytes are
// kept.
inline std::string byte_string(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

// Bytes run 0, 31, 62 up to 248, then 28, and repeat only after 251 positions, so data that is
// lost, swapped or shifted shows up in a comparison. A seed of 1 starts the run at 1.
inline std::string pattern(std::size_t n, int seed = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + std::size_t(seed)) % 251);
    return s;
}

// An initiator a and an acceptor b, each with its own fake manager; datagrams move only when the
// test carries them.
struct utp_pair
{
    boost::asio::io_context ioc;
    fake_utp_manager ma;
    fake_utp_manager mb;
    udp::endpoint ea{boost::asio::ip::make_address("127.0.0.1"), 1000};
    udp::endpoint eb{boost::asio::ip::make_address("127.0.0.1"), 2000};
    // Declared after the managers, so the sockets are destroyed while the managers they refer to
    // still exist.
    std::unique_ptr<utp_socket_impl> a_owner;
    std::unique_ptr<utp_socket_impl> b_owner;
    // Declared last: a stream goes before its socket.
    std::unique_ptr<utp_stream> sa = std::make_unique<utp_stream>(ioc);
    std::unique_ptr<utp_stream> sb = std::make_unique<utp_stream>(ioc);
    utp_socket_impl* a = nullptr;
    utp_socket_impl* b = nullptr;
    error_code connect_result = boost::asio::error::would_block;

    // Destroying a stream can make its socket send a FIN through its manager, so both streams go
    // while every member is still alive.
    ~utp_pair()
    {
        sa.reset();
        sb.reset();
    }

    // The default gives the ids 99 and 100. An acceptor made for a SYN with id 99 gets 100 and 99,
    // the same two mirrored.
    void start_connect(std::uint16_t send_id = 100)
    {
        a_owner = std::make_unique<utp_socket_impl>(std::uint16_t(send_id - 1), send_id, sa.get(), ma);
        a = a_owner.get();
        sa->assign_socket(a);
        // Both endpoints share one address, so this names eb. The handler captures this and sets
        // connect_result only once the context runs.
        sa->async_connect({ea.address(), eb.port()}, [this](error_code const& ec) { connect_result = ec; });
    }

    // The acceptor side, made as the manager makes it for an incoming SYN with id c.
    void make_acceptor(std::uint16_t c)
    {
        b_owner = std::make_unique<utp_socket_impl>(std::uint16_t(c + 1), c, sb.get(), mb);
        b = b_owner.get();
        sb->assign_socket(b);
        b->limit_mtu(1472);
    }

    // Carries what each side sent to the other, batch by batch, until both are quiet.
    void pump(int rounds = 100)
    {
        for (int i = 0; i < rounds; ++i)
        {
            // Both sides are emptied before either is delivered, so replies caused in this round
            // travel in the next one.
            auto from_a = ma.take_sent();
            auto from_b = mb.take_sent();
            if (from_a.empty() && from_b.empty()) break;
            for (auto const& d : from_a)
            {
                // The first SYN creates the acceptor; anything that arrives before it is dropped,
                // and a repeated SYN goes to the existing socket.
                if (!b && type_of(d.bytes) == utp_type::syn) make_acceptor(header_of(d.bytes).connection_id);
                if (b) b->incoming_packet(d.bytes, ea, mb.clock);
            }
            mb.end_batch();
            for (auto const& d : from_b) a->incoming_packet(d.bytes, eb, ma.clock);
            ma.end_batch();
        }
        // Handlers run only after the last round, so a datagram sent from inside one stays
        // captured until the next pump.
        run();
    }

    // Runs the handlers posted so far.
    void run()
    {
        ioc.poll();
        // Running out of work stops the context, and without the restart a later poll would return
        // without running anything.
        ioc.restart();
    }

    void connect()
    {
        start_connect();
        pump();
    }

    // Both clocks move together, but no socket is told: time passing has no effect until something
    // calls into it.
    void advance(time_duration d)
    {
        ma.clock += d;
        mb.clock += d;
    }
};

} // namespace quillon::aux::test
