// A loopback WebSocket server on threads of its own, "ws" or "wss", each connection answered by a
// script: it keeps the upgrade request, the messages read, the times pings came and whether the
// client closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "support/test_certificates.hpp"
#include "support/threaded_acceptor.hpp"

namespace websocket_test {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using clock = std::chrono::steady_clock;

// What one connection saw, read by the test once the loop has run.
struct connection_record
{
    // The upgrade request as it came, head only.
    std::string upgrade;
    std::string user_agent;
    std::string host;
    std::string target;
    std::vector<std::string> messages;
    std::vector<clock::time_point> message_times;
    std::vector<clock::time_point> pings;
    // The client sent a close frame.
    bool client_closed = false;
    // What read_raw_until_end read off the TCP connection, and whether the client ended it there.
    std::string raw;
    bool client_ended = false;
};

// One connection as its script drives it. Reads block until a message, a close frame or the end.
class server_connection
{
public:
    virtual ~server_connection() = default;
    // The next message; empty at a close frame or an error (the record tells which).
    virtual std::optional<std::string> read() = 0;
    virtual void write(std::string_view text) = 0;
    // Bytes as they are, below the framing: frames the library would not write.
    virtual void write_raw(std::string_view bytes) = 0;
    // Sends a close frame.
    virtual void close() = 0;
    // Reads the TCP connection's bytes (below TLS too) and acts on none, so neither a close frame nor
    // a TLS close is answered, until the client ends the connection; what came is kept in the record.
    virtual void read_raw_until_end() = 0;
    // Reads until the client's close frame or the end of the connection.
    void drain()
    {
        while (read())
        {}
    }
};

using script = std::function<void(server_connection&, std::size_t index)>;

// The certificate authority every test trusts, made once per program.
inline quillon::test::test_certificate const& test_ca()
{
    static quillon::test::test_certificate const ca("websocket test CA", nullptr);
    return ca;
}

class websocket_server
{
public:
    // With a TLS context the server speaks "wss". The script runs once per connection.
    explicit websocket_server(script s, boost::asio::ssl::context* tls = nullptr, char const* ip = "127.0.0.1",
                              std::uint16_t port = 0)
        : m_script(std::move(s)),
          m_tls(tls),
          m_acceptor(tcp::endpoint(boost::asio::ip::make_address(ip), port), 8,
                     [this](tcp::socket& sock, std::size_t i) { serve(sock, i); })
    {}

    std::uint16_t port() const { return m_acceptor.endpoint().port(); }
    int connections() const { return m_acceptor.connections(); }

    connection_record record(std::size_t i)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return i < m_records.size() ? m_records[i] : connection_record{};
    }
    std::size_t messages(std::size_t i)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return i < m_records.size() ? m_records[i].messages.size() : 0;
    }

private:
    template <typename Next>
    class connection final : public server_connection
    {
    public:
        connection(websocket_server& server, std::size_t index, Next&& next)
            : m_server(server), m_index(index), m_ws(std::forward<Next>(next))
        {}

        bool accept()
        {
            beast::http::request<beast::http::string_body> req;
            beast::error_code ec;
            beast::http::read(m_ws.next_layer(), m_buffer, req, ec);
            {
                std::ostringstream head;
                head << req.base();
                auto r = m_server.lock(m_index);
                r->upgrade = head.str();
                r->user_agent = std::string(req[beast::http::field::user_agent]);
                r->host = std::string(req[beast::http::field::host]);
                r->target = std::string(req.target());
            }
            if (ec) return false;
            m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::ping) m_server.lock(m_index)->pings.push_back(clock::now());
            });
            m_ws.accept(req, ec);
            return !ec;
        }

        std::optional<std::string> read() override
        {
            beast::flat_buffer buf;
            beast::error_code ec;
            m_ws.read(buf, ec);
            auto r = m_server.lock(m_index);
            if (ec == websocket::error::closed) r->client_closed = true;
            if (ec) return std::nullopt;
            std::string text = beast::buffers_to_string(buf.data());
            r->messages.push_back(text);
            r->message_times.push_back(clock::now());
            return text;
        }

        void write(std::string_view text) override
        {
            beast::error_code ec;
            m_ws.text(true);
            m_ws.write(boost::asio::buffer(text.data(), text.size()), ec);
        }

        void write_raw(std::string_view bytes) override
        {
            beast::error_code ec;
            boost::asio::write(m_ws.next_layer(), boost::asio::buffer(bytes.data(), bytes.size()), ec);
        }

        void close() override
        {
            beast::error_code ec;
            m_ws.close(websocket::close_code::normal, ec);
        }

        void read_raw_until_end() override
        {
            // Each read waits 10 s at most (the socket's receive timeout).
            for (int i = 0; i < 1000; ++i)
            {
                char buf[512];
                beast::error_code ec;
                std::size_t const n = beast::get_lowest_layer(m_ws).read_some(boost::asio::buffer(buf), ec);
                auto r = m_server.lock(m_index);
                r->raw.append(buf, n);
                r->client_ended = ec == boost::asio::error::eof;
                if (ec) return;
            }
        }

    private:
        websocket_server& m_server;
        std::size_t m_index;
        beast::flat_buffer m_buffer;
        websocket::stream<Next> m_ws;
    };

    // The record of connection i under the lock, for as long as the returned holder lives.
    struct locked_record
    {
        std::unique_lock<std::mutex> lock;
        connection_record* record;
        connection_record* operator->() const { return record; }
    };
    locked_record lock(std::size_t i)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        if (m_records.size() <= i) m_records.resize(i + 1);
        return {std::move(l), &m_records[i]};
    }

    void serve(tcp::socket& s, std::size_t i)
    {
        serve_script(s, i);
        // The script's end is the connection's.
        beast::error_code ignore;
        s.shutdown(tcp::socket::shutdown_both, ignore);
    }

    void serve_script(tcp::socket& s, std::size_t i)
    {
        lock(i);
        // A client that stops talking must not hang the test.
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (m_tls != nullptr)
        {
            boost::asio::ssl::stream<tcp::socket&> tls(s, *m_tls);
            beast::error_code ec;
            tls.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) return;
            connection<boost::asio::ssl::stream<tcp::socket&>> c(*this, i, std::move(tls));
            if (c.accept()) m_script(c, i);
        }
        else
        {
            connection<tcp::socket&> c(*this, i, s);
            if (c.accept()) m_script(c, i);
        }
    }

    script m_script;
    boost::asio::ssl::context* m_tls;
    std::mutex m_mutex;
    std::vector<connection_record> m_records;
    // Last: its threads stop before the members they use go.
    quillon::test::threaded_acceptor m_acceptor;
};

// A server and a client context: the server's certificate from the test CA names alt_names; the
// client trusts that CA and checks peers.
struct tls_contexts
{
    explicit tls_contexts(char const* alt_names = "DNS:tracker.test,IP:127.0.0.1")
    {
        auto const p = quillon::test::test_certificate("server", alt_names, &test_ca()).pem();
        server.use_certificate(boost::asio::buffer(p.certificate), boost::asio::ssl::context::pem);
        server.use_private_key(boost::asio::buffer(p.key), boost::asio::ssl::context::pem);
        auto const ca = test_ca().pem().certificate;
        client->add_certificate_authority(boost::asio::buffer(ca));
        client->set_verify_mode(boost::asio::ssl::verify_peer);
    }
    boost::asio::ssl::context server{boost::asio::ssl::context::tls_server};
    // Shared, as tracker requests hold it.
    std::shared_ptr<boost::asio::ssl::context> const client =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
};

} // namespace websocket_test
