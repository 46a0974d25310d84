// Two uTP managers over real UDP sockets on one loopback address, driven by one I/O context and a
// clock the test moves; a seeded shim may drop, reorder and duplicate datagrams on the way out.
#pragma once

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_socket_interface.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/aux/utp_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillon::aux::test {

struct loss_shim
{
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    unsigned seed = 1;
};

// What happens to each datagram on its way out: dropped, held back to follow the next one
// (reordered), or sent and perhaps sent twice; seeded, so a run repeats exactly. `send` is the bare
// send of one datagram.
class datagram_shim
{
public:
    using send_function =
        std::function<void(boost::asio::ip::udp::endpoint const&, std::span<char const>, error_code&)>;

    datagram_shim(loss_shim shim, send_function send) : m_shim(shim), m_rng(shim.seed), m_send(std::move(send)) {}

    void send(boost::asio::ip::udp::endpoint const& ep, std::span<char const> buf, error_code& ec)
    {
        std::uniform_real_distribution<double> chance(0, 1);
        if (active && chance(m_rng) < m_shim.drop) return;
        if (active && !m_held && chance(m_rng) < m_shim.reorder)
        {
            m_held.emplace(ep, std::string(buf.data(), buf.size()));
            return;
        }
        m_send(ep, buf, ec);
        if (ec) return;
        if (active && chance(m_rng) < m_shim.duplicate)
        {
            error_code ignored;
            m_send(ep, buf, ignored);
        }
        flush_held();
    }

    // Sends what the reorder step held back.
    void flush_held()
    {
        if (!m_held) return;
        auto const [ep, bytes] = *std::exchange(m_held, std::nullopt);
        error_code ignored;
        m_send(ep, bytes, ignored);
    }

    bool active = false;

private:
    loss_shim m_shim;
    std::mt19937 m_rng;
    send_function m_send;
    std::optional<std::pair<boost::asio::ip::udp::endpoint, std::string>> m_held;
};

// The clock both managers read.
inline time_point loopback_now = time_point(std::chrono::seconds(1000));
inline time_point loopback_clock() { return loopback_now; }

class loopback_node final : public utp_socket_interface, public std::enable_shared_from_this<loopback_node>
{
public:
    loopback_node(boost::asio::io_context& ioc, boost::asio::ip::address const& addr, loss_shim shim,
                  session_settings const& settings, counters& stats)
        : m_ioc(ioc),
          m_socket(ioc, boost::asio::ip::udp::endpoint(addr, 0)),
          m_shim(shim,
                 [this](boost::asio::ip::udp::endpoint const& ep, std::span<char const> buf, error_code& ec) {
                     m_socket.send_to(boost::asio::buffer(buf.data(), buf.size()), ep, 0, ec);
                 }),
          manager([this](std::weak_ptr<utp_socket_interface> s, boost::asio::ip::udp::endpoint const& ep,
                         std::span<char const> buf, error_code& ec,
                         udp_send_flags_t) { send(std::move(s), ep, buf, ec); },
                  utp_stream_factory(
                      [this](utp_stream s) { accepted.push_back(std::make_unique<utp_stream>(std::move(s))); }),
                  ioc, settings, stats, nullptr, &loopback_clock)
    {
        m_socket.non_blocking(true);
    }

    ~loopback_node() override { accepted.clear(); }

    void start() { wait_read(); }

    boost::asio::ip::udp::endpoint get_local_endpoint(error_code& ec) const override
    {
        return m_socket.local_endpoint(ec);
    }

    // An outgoing stream through this node.
    std::unique_ptr<utp_stream> make_stream()
    {
        auto s = std::make_unique<utp_stream>(m_ioc);
        s->assign_socket(manager.new_socket(s.get()));
        s->get_impl()->set_udp_socket(weak_from_this());
        return s;
    }

    // Sends what the reorder step held back.
    void flush_held() { m_shim.flush_held(); }
    void set_shim_active(bool on) { m_shim.active = on; }

    std::vector<std::unique_ptr<utp_stream>> accepted;

private:
    void send(std::weak_ptr<utp_socket_interface> s, boost::asio::ip::udp::endpoint const& ep,
              std::span<char const> buf, error_code& ec)
    {
        if (s.expired())
        {
            ec = boost::asio::error::bad_descriptor;
            return;
        }
        m_shim.send(ep, buf, ec);
        if (ec == boost::asio::error::would_block) wait_write();
    }

    void wait_write()
    {
        if (m_waiting_write) return;
        m_waiting_write = true;
        m_socket.async_wait(boost::asio::ip::udp::socket::wait_write, [this](error_code const& ec) {
            m_waiting_write = false;
            if (!ec) manager.writable();
        });
    }

    void wait_read()
    {
        m_socket.async_wait(boost::asio::ip::udp::socket::wait_read, [this](error_code const& ec) {
            if (ec) return;
            // One batch: what is there now, at most 50 datagrams.
            for (int i = 0; i < 50; ++i)
            {
                boost::asio::ip::udp::endpoint from;
                error_code rec;
                std::size_t const n = m_socket.receive_from(boost::asio::buffer(m_buffer), from, 0, rec);
                if (rec) break;
                manager.incoming_packet(weak_from_this(), from, std::span<char const>(m_buffer.data(), n));
            }
            manager.socket_drained();
            wait_read();
        });
    }

    boost::asio::io_context& m_ioc;
    boost::asio::ip::udp::socket m_socket;
    datagram_shim m_shim;
    std::array<char, 65536> m_buffer;
    bool m_waiting_write = false;

public:
    utp_socket_manager manager;
};

} // namespace quillon::aux::test
