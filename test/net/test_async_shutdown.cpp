// Ending connections: at once for plain kinds, with a close-notify bounded to 3 s for TLS.
#include "quillon/aux/polymorphic_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ssl/stream.hpp>

#include "net/net_test_support.hpp"
#include "net/test_certificates.hpp"

namespace quillon {
namespace {

using aux::polymorphic_socket;
using aux::tcp_socket;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
namespace asio_ssl = boost::asio::ssl;
using namespace std::chrono_literals;

// The owner of a socket, as a peer connection is.
struct owner
{
    explicit owner(polymorphic_socket s) : socket(std::move(s)) {}
    polymorphic_socket socket;
};

TEST(async_shutdown, plain_kinds_close_at_once_and_let_the_owner_go)
{
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {make_address("127.0.0.1"), 0});
    tcp_socket raw(ioc);
    raw.connect(acceptor.local_endpoint());
    auto o = std::make_shared<owner>(polymorphic_socket(std::move(raw)));
    std::weak_ptr<owner> const watch = o;
    aux::async_shutdown(o->socket, o);
    EXPECT_FALSE(o->socket.is_open());
    o.reset();
    EXPECT_TRUE(watch.expired());

    socks5_stream proxy(ioc);
    proxy.set_dst_name("kept.test");
    polymorphic_socket s(std::move(proxy));
    aux::async_shutdown(s, nullptr);
    EXPECT_EQ(std::get<socks5_stream>(s.stream()).dst_name(), "");
    error_code ec;
    EXPECT_EQ(s.remote_endpoint(ec), tcp::endpoint(make_address("0.0.0.0"), 0));
}

struct tls_pair
{
    boost::asio::io_context& ioc;
    test::test_certificate ca{"CA", nullptr};
    asio_ssl::context server_ctx{asio_ssl::context::tls_server};
    asio_ssl::context client_ctx{asio_ssl::context::tls_client};
    tcp::acceptor acceptor{ioc, {make_address("127.0.0.1"), 0}};
    std::unique_ptr<asio_ssl::stream<tcp::socket>> server;
    std::shared_ptr<owner> client;

    explicit tls_pair(boost::asio::io_context& i) : ioc(i)
    {
        auto const pem = test::test_certificate("server", "DNS:quillon.test", &ca).pem();
        server_ctx.use_certificate(boost::asio::buffer(pem.certificate), asio_ssl::context::pem);
        server_ctx.use_private_key(boost::asio::buffer(pem.key), asio_ssl::context::pem);
        client = std::make_shared<owner>(polymorphic_socket(aux::ssl_stream<tcp_socket>(ioc, client_ctx)));
    }

    void connect()
    {
        bool server_done = false;
        acceptor.async_accept([&](error_code const& e, tcp::socket s) {
            ASSERT_FALSE(e);
            server = std::make_unique<asio_ssl::stream<tcp::socket>>(std::move(s), server_ctx);
            server->async_handshake(asio_ssl::stream_base::server, [&](error_code const&) { server_done = true; });
        });
        std::optional<error_code> result;
        client->socket.async_connect(acceptor.local_endpoint(), [&](error_code const& e) { result = e; });
        ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value() && server_done; }));
        ASSERT_FALSE(*result);
    }
};

TEST(async_shutdown, a_tls_peer_that_never_answers_costs_3_seconds)
{
    boost::asio::io_context ioc;
    tls_pair p(ioc);
    p.connect();
    std::weak_ptr<owner> const watch = p.client;
    auto const start = std::chrono::steady_clock::now();
    aux::async_shutdown(p.client->socket, p.client);
    p.client.reset();
    // The server reads nothing, so no close-notify comes back.
    ASSERT_TRUE(test::run_until(ioc, [&] { return watch.expired(); }));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 6s);
}

TEST(async_shutdown, a_tls_peer_that_answers_ends_it_at_once)
{
    boost::asio::io_context ioc;
    tls_pair p(ioc);
    p.connect();
    // The server answers the close-notify with its own.
    p.server->async_shutdown([](error_code const&) {});
    std::weak_ptr<owner> const watch = p.client;
    auto const start = std::chrono::steady_clock::now();
    aux::async_shutdown(p.client->socket, p.client);
    p.client.reset();
    ASSERT_TRUE(test::run_until(ioc, [&] { return watch.expired(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(async_shutdown, a_moved_from_tls_alternative_throws)
{
    boost::asio::io_context ioc;
    asio_ssl::context ctx(asio_ssl::context::tls);
    polymorphic_socket a{aux::ssl_stream<tcp_socket>(ioc, ctx)};
    polymorphic_socket b(std::move(a));
    EXPECT_THROW(aux::async_shutdown(a, nullptr), boost::system::system_error);
}

} // namespace
} // namespace quillon
