// A listening socket with a thread of its own that accepts up to a number of connections and serves
// each on a thread of its own, for the test servers that answer the engine on loopback.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace quillon::test {

class threaded_acceptor
{
public:
    using tcp = boost::asio::ip::tcp;
    // Runs on the connection's own thread with the connection's number (0 for the first accepted).
    using serve_handler = std::function<void(tcp::socket&, std::size_t)>;
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    threaded_acceptor(tcp::endpoint const& ep, std::size_t most, serve_handler serve)
        : m_acceptor(m_ioc), m_serve(std::move(serve))
    {
        m_acceptor.open(ep.protocol());
        if (ep.address().is_v6()) m_acceptor.set_option(boost::asio::ip::v6_only(true));
        m_acceptor.bind(ep);
        m_acceptor.listen();
        m_endpoint = m_acceptor.local_endpoint();
        m_thread = std::thread([this, most] { accept_loop(most); });
    }

    // Stops accepting, then shuts every connection down so that a thread still reading returns, and
    // joins them all.
    ~threaded_acceptor()
    {
        m_stop = true;
        // Wakes an accept still waiting for a connection.
        boost::system::error_code ignore;
        tcp::socket poke(m_ioc);
        poke.connect(m_endpoint, ignore);
        if (m_thread.joinable()) m_thread.join();
        for (auto& s : m_sockets) s->shutdown(tcp::socket::shutdown_both, ignore);
        for (auto& t : m_connections)
            if (t.joinable()) t.join();
    }

    threaded_acceptor(threaded_acceptor const&) = delete;
    threaded_acceptor& operator=(threaded_acceptor const&) = delete;

    tcp::endpoint endpoint() const { return m_endpoint; }
    int connections() const { return m_accepted; }

private:
    void accept_loop(std::size_t most)
    {
        for (std::size_t i = 0; i < most; ++i)
        {
            auto s = std::make_shared<tcp::socket>(m_ioc);
            boost::system::error_code ec;
            m_acceptor.accept(*s, ec);
            if (ec || m_stop) return;
            ++m_accepted;
            m_sockets.push_back(s);
            m_connections.emplace_back([this, s, i] { m_serve(*s, i); });
        }
    }

    boost::asio::io_context m_ioc;
    tcp::acceptor m_acceptor;
    tcp::endpoint m_endpoint;
    serve_handler m_serve;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    // Touched by the accepting thread only, and by the destructor once it has ended.
    std::vector<std::shared_ptr<tcp::socket>> m_sockets;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

} // namespace quillon::test
