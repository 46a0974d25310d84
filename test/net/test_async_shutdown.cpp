// Ending connections: at once for plain kinds, with a close-notify bounded to 3 s for TLS.
#include "quillon/aux/polymorphic_socket.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ssl/stream.hpp>

#include "net/net_test_support.hpp"
#include "support/test_certificates.hpp"
#include "net/utp_loopback.hpp"
#include "quillon/aux/instantiate_socket.hpp"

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
    // The tests hold an owner in a shared_ptr and give async_shutdown both this socket and that
    // pointer, so a weak_ptr on the owner shows when the shutdown has let go of it.
    polymorphic_socket socket;
};

// The io_context is never run in this test, so whatever is checked after async_shutdown must have
// happened inside the call itself and not in a later handler.
TEST(async_shutdown, plain_kinds_close_at_once_and_let_the_owner_go)
{
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {make_address("127.0.0.1"), 0});
    tcp_socket raw(ioc);
    // The blocking connect succeeds without an accept call, because the kernel completes the TCP
    // handshake for a listening socket through its backlog.
    raw.connect(acceptor.local_endpoint());
    auto o = std::make_shared<owner>(polymorphic_socket(std::move(raw)));
    std::weak_ptr<owner> const watch = o;
    aux::async_shutdown(o->socket, o);
    EXPECT_FALSE(o->socket.is_open());
    // This drops the test's own reference. The weak_ptr is expired afterwards only if
    // async_shutdown has kept no copy.
    o.reset();
    EXPECT_TRUE(watch.expired());

    // This proxy stream was never connected, and there is no owner to release. The shutdown must
    // still replace its state: the name set below has to read back as empty.
    socks5_stream proxy(ioc);
    proxy.set_dst_name("kept.test");
    polymorphic_socket s(std::move(proxy));
    aux::async_shutdown(s, nullptr);
    EXPECT_EQ(std::get<socks5_stream>(s.stream()).dst_name(), "");
    error_code ec;
    // Only the returned endpoint is compared, an unspecified address with port 0; the error code
    // is there to select the overload that does not throw.
    EXPECT_EQ(s.remote_endpoint(ec), tcp::endpoint(make_address("0.0.0.0"), 0));
}

// A TLS connection over loopback TCP with both ends on one io_context. The server end is a bare
// Asio stream, so it reads or answers only when a test tells it to, while the client end is the
// polymorphic socket under test. Members are initialized in declaration order, so ioc has to stay
// ahead of the acceptor that is built from it.
struct tls_pair
{
    boost::asio::io_context& ioc;
    test::test_certificate ca{"CA", nullptr};
    asio_ssl::context server_ctx{asio_ssl::context::tls_server};
    // Neither the CA nor a verify mode is set on this context. OpenSSL clients do not verify by
    // default, so the test's own CA does not stop the handshake.
    asio_ssl::context client_ctx{asio_ssl::context::tls_client};
    tcp::acceptor acceptor{ioc, {make_address("127.0.0.1"), 0}};
    std::unique_ptr<asio_ssl::stream<tcp::socket>> server;
    std::shared_ptr<owner> client;

    explicit tls_pair(boost::asio::io_context& i) : ioc(i)
    {
        auto const pem = test::test_certificate("server", "DNS:quillon.test", &ca).pem();
        // The PEM text is parsed during this call, so the local pem may go away when the
        // constructor ends.
        server_ctx.use_certificate(boost::asio::buffer(pem.certificate), asio_ssl::context::pem);
        server_ctx.use_private_key(boost::asio::buffer(pem.key), asio_ssl::context::pem);
        client = std::make_shared<owner>(polymorphic_socket(aux::ssl_stream<tcp_socket>(ioc, client_ctx)));
    }

    void connect()
    {
        bool server_done = false;
        // The accept is pending before the client connects. Its handler moves the new socket into
        // a TLS stream and starts the server handshake, without which the client's async_connect
        // could not finish.
        acceptor.async_accept([&](error_code const& e, tcp::socket s) {
            ASSERT_FALSE(e);
            server = std::make_unique<asio_ssl::stream<tcp::socket>>(std::move(s), server_ctx);
            server->async_handshake(asio_ssl::stream_base::server, [&](error_code const&) { server_done = true; });
        });
        std::optional<error_code> result;
        client->socket.async_connect(acceptor.local_endpoint(), [&](error_code const& e) { result = e; });
        // Both ends must be done: in TLS 1.3 the client finishes before the server has read its
        // last message. The handlers also write to locals of this function, so it has to wait for
        // both.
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
    // From here only the pointer passed to async_shutdown keeps the owner alive, so the expiry of
    // watch marks the end of the shutdown.
    p.client.reset();
    // The server reads nothing, so no close-notify comes back.
    ASSERT_TRUE(test::run_until(ioc, [&] { return watch.expired(); }));
    auto const took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 100 ms under the 3 s limit to allow for timer and clock tolerance; the
    // upper one leaves room for a slow machine.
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
    // Both ends now send a close-notify, so the client finds the reply it waits for and need not
    // run into the time limit.
    aux::async_shutdown(p.client->socket, p.client);
    p.client.reset();
    ASSERT_TRUE(test::run_until(ioc, [&] { return watch.expired(); }));
    // The bound of 2 s is below the 3 s limit, so a shutdown that was ended by its timer would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(async_shutdown, a_moved_from_tls_alternative_throws)
{
    boost::asio::io_context ioc;
    asio_ssl::context ctx(asio_ssl::context::tls);
    polymorphic_socket a{aux::ssl_stream<tcp_socket>(ioc, ctx)};
    polymorphic_socket b(std::move(a));
    // The exception has to leave the call directly, since no handler is passed and the io_context
    // never runs.
    EXPECT_THROW(aux::async_shutdown(a, nullptr), boost::system::system_error);
}

// TLS over uTP between two managers on 127.0.0.1: the handshake both ways, then the client's
// shutdown fails its waiting read with operation aborted and exchanges the close-notify.
TEST(async_shutdown, tls_over_utp_aborts_the_waiters_and_says_goodbye)
{
    using aux::test::loopback_node;
    boost::asio::io_context ioc;
    aux::session_settings settings{settings_pack()};
    aux::counters stats;
    auto const addr = make_address("127.0.0.1");
    auto a = std::make_shared<loopback_node>(ioc, addr, aux::test::loss_shim{}, settings, stats);
    auto b = std::make_shared<loopback_node>(ioc, addr, aux::test::loss_shim{}, settings, stats);
    a->start();
    b->start();
    // Runs until done, moving the managers' clock whenever nothing is ready.
    auto const run = [&](auto const& done) {
        // Time is simulated: the clock advances 10 ms only in a round where poll ran no handler.
        // The 200000 rounds therefore cover at most 2000 s of simulated time before a stuck test
        // gives up.
        for (int i = 0; i < 200000 && !done(); ++i)
        {
            if (ioc.poll() > 0) continue;
            aux::test::loopback_now += std::chrono::milliseconds(10);
            a->manager.tick(aux::test::loopback_now);
            b->manager.tick(aux::test::loopback_now);
        }
        // Asking again tells a condition that was met from a loop that ran out of rounds.
        return done();
    };

    test::test_certificate const ca("CA", nullptr);
    auto const pem = test::test_certificate("server", "DNS:quillon.test", &ca).pem();
    asio_ssl::context server_ctx(asio_ssl::context::tls_server);
    server_ctx.use_certificate(boost::asio::buffer(pem.certificate), asio_ssl::context::pem);
    server_ctx.use_private_key(boost::asio::buffer(pem.key), asio_ssl::context::pem);
    asio_ssl::context client_ctx(asio_ssl::context::tls_client);

    auto client = std::make_shared<owner>(
        aux::instantiate_socket(ioc, aux::proxy_settings(), &client_ctx, &a->manager, true, false));
    // The calls below rely on this kind: get_utp_impl needs a uTP stream underneath.
    ASSERT_EQ(aux::socket_type_idx(client->socket), socket_type_t::utp_ssl);
    client->socket.get_utp_impl()->set_udp_socket(a);
    error_code ec;
    auto const to = b->get_local_endpoint(ec);
    std::optional<error_code> connected;
    client->socket.async_connect({to.address(), to.port()}, [&](error_code const& e) { connected = e; });
    // Only the uTP connection is awaited here. The client's TLS handshake cannot complete until
    // the server half is started below.
    ASSERT_TRUE(run([&] { return !b->accepted.empty(); }));

    // The accepted uTP stream is moved out of the node's list into a TLS stream, which then drives
    // the server side.
    polymorphic_socket server{aux::ssl_stream<aux::utp_stream>(std::move(*b->accepted[0]), server_ctx)};
    std::optional<error_code> accepted;
    aux::async_accept_handshake(server, [&](error_code const& e) { accepted = e; });
    ASSERT_TRUE(run([&] { return connected && accepted; }));
    ASSERT_FALSE(*connected) << connected->message();
    ASSERT_FALSE(*accepted) << accepted->message();

    char client_buf[16];
    std::optional<error_code> client_read;
    // No application data is ever sent, so this read stays pending until the shutdown aborts it.
    client->socket.async_read_some(boost::asio::buffer(client_buf),
                                   [&](error_code const& e, std::size_t) { client_read = e; });
    // The server answers the close-notify with its own.
    char server_buf[16];
    bool server_done = false;
    // With no data coming, this read ends when the client's close-notify arrives, and its handler
    // then starts the server's own shutdown.
    server.async_read_some(boost::asio::buffer(server_buf), [&](error_code const&, std::size_t) {
        std::get<aux::ssl_stream<aux::utp_stream>>(server.stream()).async_shutdown([&](error_code const&) {
            server_done = true;
        });
    });

    // Let the read take what the handshake left (session tickets) and wait on the uTP stream.
    for (int i = 0; i < 50; ++i)
    {
        ioc.poll();
        // Real time passes here, at least 50 ms over the loop, so that datagrams can cross
        // loopback. The managers' clock stands still meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the read had already ended, the error checked at the end would say nothing about the
    // shutdown.
    ASSERT_FALSE(client_read.has_value());

    std::weak_ptr<owner> const watch = client;
    aux::async_shutdown(client->socket, client);
    client.reset();
    // All three must come true: the waiting read was answered, the owner was released, and the
    // server finished its side of the exchange.
    ASSERT_TRUE(run([&] { return client_read.has_value() && watch.expired() && server_done; }));
    EXPECT_EQ(*client_read, boost::asio::error::operation_aborted);
}

} // namespace
} // namespace quillon
