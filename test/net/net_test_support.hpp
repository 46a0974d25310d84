// Helpers of the socket tests: hex bytes, a proxy handshake driven from a script, and a scripted
// TCP server on loopback that records what it receives.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/proxy_handshake.hpp"
#include "support/run_until.hpp"

namespace quillon::test {

// A destination in the documentation range: the handshakes only name it, nothing connects to it.
inline boost::asio::ip::tcp::endpoint const test_net{boost::asio::ip::make_address("192.0.2.1"), 6881};

// "05 01 00" -> the three bytes.
inline std::string hex_bytes(std::string_view hex)
{
    std::string out;
    int nibbles = 0;
    int value = 0;
    for (char c : hex)
    {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) continue;
        value = value * 16 + d;
        if (++nibbles == 2)
        {
            out.push_back(static_cast<char>(value));
            nibbles = value = 0;
        }
    }
    return out;
}

struct handshake_run
{
    error_code error;
    std::string written;      // everything the handshake wrote
    std::size_t consumed = 0; // how much of the proxy's bytes it read
    bool close_after = false;
    bool starved = false; // it wanted more than the proxy sent
};

// Runs h to its end against a proxy that answers with proxy_bytes.
inline handshake_run drive(aux::proxy_handshake& h, boost::asio::ip::tcp::endpoint const& destination,
                           std::string_view proxy_bytes)
{
    handshake_run r;
    auto step = h.start(destination);
    for (int guard = 0; guard < 100000 && step.what != aux::handshake_step::action::done; ++guard)
    {
        if (step.what == aux::handshake_step::action::write)
        {
            r.written.append(step.bytes.data(), step.bytes.size());
            step = h.on_written();
            continue;
        }
        if (proxy_bytes.size() - r.consumed < step.bytes.size())
        {
            r.starved = true;
            return r;
        }
        std::copy_n(proxy_bytes.data() + r.consumed, step.bytes.size(), step.bytes.data());
        r.consumed += step.bytes.size();
        step = h.on_read();
    }
    r.error = step.error;
    r.close_after = step.close_after_handler;
    return r;
}

// One TCP connection on 127.0.0.1 served by a thread from a script: read n bytes, read up to a
// delimiter, send bytes, or close. What was read is kept in `received`.
class scripted_server
{
public:
    struct expect
    {
        std::size_t bytes;
    };
    struct expect_until
    {
        std::string delimiter;
    };
    struct send
    {
        std::string bytes;
    };
    struct close_now
    {};
    using step = std::variant<expect, expect_until, send, close_now>;

    explicit scripted_server(std::vector<step> script)
        : m_acceptor(m_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}), m_script(std::move(script))
    {
        m_thread = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        // Unblock an accept that never got its connection.
        error_code ignore;
        if (!m_accepted)
        {
            boost::asio::ip::tcp::socket poke(m_ioc);
            poke.connect(endpoint(), ignore);
        }
        if (m_thread.joinable()) m_thread.join();
    }

    boost::asio::ip::tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }
    int port() const { return endpoint().port(); }
    // Read only after the client's part is over (the thread has finished its script).
    std::string received() { return m_received; }
    // Waits for the script to end; the client must have closed its side for the last read to end.
    void wait()
    {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void serve()
    {
        boost::asio::ip::tcp::socket s(m_ioc);
        error_code ec;
        m_acceptor.accept(s, ec);
        m_accepted = true;
        if (ec) return;
        // A client that stops talking must not hang the test.
        timeval tv{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (auto const& st : m_script)
        {
            if (auto const* e = std::get_if<expect>(&st))
            {
                std::string buf(e->bytes, '\0');
                auto const n = boost::asio::read(s, boost::asio::buffer(buf), ec);
                m_received.append(buf.data(), n);
            }
            else if (auto const* u = std::get_if<expect_until>(&st))
            {
                std::string buf;
                auto const n = boost::asio::read_until(s, boost::asio::dynamic_buffer(buf), u->delimiter, ec);
                m_received.append(buf.data(), ec ? buf.size() : n);
            }
            else if (auto const* w = std::get_if<send>(&st))
                boost::asio::write(s, boost::asio::buffer(w->bytes), ec);
            else
                s.close(ec);
            if (ec) return;
        }
        // Hold the connection until the client is done with it.
        char c;
        s.read_some(boost::asio::buffer(&c, 1), ec);
    }

    boost::asio::io_context m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::vector<step> m_script;
    std::string m_received;
    std::atomic<bool> m_accepted{false};
    std::thread m_thread;
};

} // namespace quillon::test
