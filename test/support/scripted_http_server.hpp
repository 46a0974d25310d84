// A loopback HTTP server on threads of its own, answering each connection from a script: it reads
// the request head (after a proxy's CONNECT head and a TLS handshake when scripted), keeps what it
// read and sends the scripted reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "support/threaded_acceptor.hpp"

namespace quillon::test {

class scripted_http_server
{
public:
    using tcp = boost::asio::ip::tcp;

    // One connection's part. An empty reply says nothing and waits for the client to close.
    struct exchange
    {
        std::string reply;
        // A proxy tunnel: a CONNECT head first, answered with connect_reply.
        bool tunnel = false;
        std::string connect_reply = "HTTP/1.0 200 OK\r\n\r\n";
        // A SOCKS5 proxy tunnel without authentication: its CONNECT request is kept as the
        // connect head (bytes as sent) and granted.
        bool socks5 = false;
        // TLS (after the tunnel) before the request, with the server's context.
        bool tls = false;
        // Waits this long before replying.
        std::chrono::milliseconds delay{0};
    };

    // What one connection read: the tunnel's request (empty without one), the request head, the
    // common name of the certificate the client showed over TLS (empty without one; a server
    // context that verifies peers asks for it), and where the connection came from.
    struct received
    {
        std::string connect_head;
        std::string request;
        std::string client_certificate;
        tcp::endpoint from;
    };

    explicit scripted_http_server(std::vector<exchange> script, char const* ip = "127.0.0.1",
                                  boost::asio::ssl::context* tls = nullptr, std::uint16_t port = 0)
        : m_script(std::move(script)),
          m_tls(tls),
          m_acceptor(tcp::endpoint(boost::asio::ip::make_address(ip), port), m_script.size(),
                     [this](tcp::socket& s, std::size_t i) {
                         serve(s, m_script[i], i);
                         // The end of the exchange; the socket itself closes with the server.
                         boost::system::error_code ignore;
                         s.shutdown(tcp::socket::shutdown_both, ignore);
                     })
    {}

    std::uint16_t port() const { return m_acceptor.endpoint().port(); }
    tcp::endpoint endpoint() const { return m_acceptor.endpoint(); }

    int connections() const { return m_acceptor.connections(); }
    std::vector<received> requests()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_received;
    }
    // The request head of connection i, or empty.
    std::string request(std::size_t i)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return i < m_received.size() ? m_received[i].request : std::string();
    }

private:
    template <typename Stream>
    std::string read_head(Stream& s, boost::system::error_code& ec)
    {
        std::string buf;
        std::size_t const n = boost::asio::read_until(s, boost::asio::dynamic_buffer(buf), "\r\n\r\n", ec);
        return buf.substr(0, ec ? buf.size() : n);
    }

    template <typename Stream>
    void answer(Stream& s, exchange const& x, std::size_t slot)
    {
        boost::system::error_code ec;
        std::string const head = read_head(s, ec);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_received[slot].request = head;
        }
        if (ec) return;
        if (x.delay.count() > 0) std::this_thread::sleep_for(x.delay);
        if (x.reply.empty())
        {
            // Silent: hold the connection until the client gives up.
            char c;
            s.read_some(boost::asio::buffer(&c, 1), ec);
            return;
        }
        boost::asio::write(s, boost::asio::buffer(x.reply), ec);
    }

    // Reads the greeting (answering "no authentication") and the CONNECT request, returned whole.
    static std::string read_socks5_connect(tcp::socket& s, boost::system::error_code& ec)
    {
        auto read = [&](std::size_t n) {
            std::string buf(n, '\0');
            if (!ec) boost::asio::read(s, boost::asio::buffer(buf), ec);
            return buf;
        };
        std::string const greeting = read(2);
        if (ec) return {};
        read(std::size_t(std::uint8_t(greeting[1])));
        static char const no_auth[] = {5, 0};
        if (!ec) boost::asio::write(s, boost::asio::buffer(no_auth), ec);
        std::string request = read(4);
        if (ec) return request;
        switch (request[3])
        {
        case 1: request += read(4 + 2); break;
        case 4: request += read(16 + 2); break;
        default: std::string const length = read(1); request += length + read(std::size_t(std::uint8_t(length[0])) + 2);
        }
        return request;
    }

    static std::string client_common_name(SSL* ssl)
    {
        std::unique_ptr<X509, decltype(&X509_free)> const cert(SSL_get1_peer_certificate(ssl), &X509_free);
        if (!cert) return {};
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof(name));
        return name;
    }

    void serve(tcp::socket& s, exchange const& x, std::size_t slot)
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_received.size() <= slot) m_received.resize(slot + 1);
            boost::system::error_code ignore;
            m_received[slot].from = s.remote_endpoint(ignore);
        }
        // A client that stops talking must not hang the test.
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        boost::system::error_code ec;
        if (x.tunnel)
        {
            std::string const head = read_head(s, ec);
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_received[slot].connect_head = head;
            }
            if (ec) return;
            boost::asio::write(s, boost::asio::buffer(x.connect_reply), ec);
            if (ec) return;
        }
        if (x.socks5)
        {
            std::string const request = read_socks5_connect(s, ec);
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_received[slot].connect_head = request;
            }
            if (ec) return;
            static char const granted[] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
            boost::asio::write(s, boost::asio::buffer(granted), ec);
            if (ec) return;
        }
        if (x.tls && m_tls)
        {
            boost::asio::ssl::stream<tcp::socket&> tls(s, *m_tls);
            tls.handshake(boost::asio::ssl::stream_base::server, ec);
            if (ec) return;
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_received[slot].client_certificate = client_common_name(tls.native_handle());
            }
            answer(tls, x, slot);
            // close_notify without waiting for the client's, so an end-of-body close reads as such.
            ::SSL_shutdown(tls.native_handle());
        }
        else
        {
            answer(s, x, slot);
        }
    }

    std::vector<exchange> m_script;
    boost::asio::ssl::context* m_tls;
    std::mutex m_mutex;
    std::vector<received> m_received;
    // Last: its threads stop before the members they use go.
    threaded_acceptor m_acceptor;
};

} // namespace quillon::test
