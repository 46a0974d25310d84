// TLS over TCP on loopback against a server with certificates made here: host names, addresses,
// wildcards, server names and a context switch during the server handshake.
#include "quillon/aux/ssl_stream.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <openssl/ssl.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "net/net_test_support.hpp"
#include "support/test_certificates.hpp"
#include "quillon/aux/ssl.hpp"

namespace quillon {
namespace {

namespace asio_ssl = boost::asio::ssl;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Made once, on first use, and shared by all tests here. Servers are signed by it and clients
// trust it, so both sides must get the same object.
test::test_certificate const& ca()
{
    static test::test_certificate const c("quillon test CA", nullptr);
    return c;
}

void use_certificate(asio_ssl::context& ctx, test::pem_pair const& p)
{
    ctx.use_certificate(boost::asio::buffer(p.certificate), asio_ssl::context::pem);
    ctx.use_private_key(boost::asio::buffer(p.key), asio_ssl::context::pem);
}

// One TLS connection accepted on 127.0.0.1, with the server name the client sent.
struct tls_server
{
    // A reference: the loop has to outlive this server, whose destructor still runs it.
    boost::asio::io_context& ioc;
    asio_ssl::context ctx{asio_ssl::context::tls_server};
    // When set, a client asking for switch_name is moved to this context.
    asio_ssl::context* switch_to = nullptr;
    std::string switch_name;
    tcp::acceptor acceptor{ioc, {make_address("127.0.0.1"), 0}};
    std::unique_ptr<asio_ssl::stream<tcp::socket>> conn;
    // Empty until the server's side of the handshake ends, then its outcome, success or not.
    std::optional<error_code> handshake;
    std::string server_name;

    tls_server(boost::asio::io_context& i, char const* alt_names) : ioc(i)
    {
        use_certificate(ctx, test::test_certificate("server", alt_names, &ca()).pem());
        error_code ec;
        // Hands OpenSSL a pointer to this object, which therefore must keep its address; copying
        // is deleted below.
        aux::ssl::set_server_name_callback(ctx.native_handle(), &on_server_name, this, ec);
        EXPECT_FALSE(ec);
        // Nothing is accepted until a test runs the loop, so a test can still change the
        // certificate or set switch_to after construction.
        acceptor.async_accept([this](error_code const& e, tcp::socket s) {
            // Also the way out when the destructor closes an acceptor that is still waiting.
            if (e) return;
            // The stream takes its certificate from ctx at this moment, not at construction of the
            // server.
            conn = std::make_unique<asio_ssl::stream<tcp::socket>>(std::move(s), ctx);
            conn->async_handshake(asio_ssl::stream_base::server, [this](error_code const& ec) { handshake = ec; });
        });
    }

    // The server side of a refused handshake may still have a write in flight: end it while the
    // stream and this object live, so no handler runs on freed memory in a later case.
    ~tls_server()
    {
        error_code ignored;
        acceptor.close(ignored);
        if (conn) conn->lowest_layer().close(ignored);
        // A loop that ran out of work or was stopped would run nothing in poll without this.
        ioc.restart();
        // Runs the cancelled handlers until none is ready. The limit keeps the destructor from
        // hanging if handlers go on producing new ones.
        for (int round = 0; round < 100 && ioc.poll() > 0; ++round)
        {}
    }
    tls_server(tls_server const&) = delete;
    tls_server& operator=(tls_server const&) = delete;

    // Static because OpenSSL calls it through a plain function pointer; arg is the this pointer
    // registered in the constructor. It runs in the middle of the handshake, before the server's
    // certificate is sent, so switching the context here still changes which one the client sees.
    static int on_server_name(SSL* s, int*, void* arg)
    {
        auto* self = static_cast<tls_server*>(arg);
        char const* name = ::SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        // The name is null when the client sent none, as with an address literal.
        self->server_name = name ? name : "";
        if (self->switch_to && self->server_name == self->switch_name)
            aux::ssl::set_context(s, self->switch_to->native_handle());
        // Returned for unknown names too: the handshake goes on with the first context, and
        // refusing the certificate is left to the client.
        return SSL_TLSEXT_ERR_OK;
    }

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
};

// Provides a client context that trusts the shared test CA and verifies its peer. Without
// verify_peer a client accepts whatever certificate it gets, and the refusals tested below would
// not happen.
struct ssl_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    asio_ssl::context client_ctx{asio_ssl::context::tls_client};

    void SetUp() override
    {
        client_ctx.set_verify_mode(asio_ssl::verify_peer);
        error_code ec;
        aux::ssl::set_trust_certificate(client_ctx.native_handle(), ca().pem().certificate, ec);
        ASSERT_FALSE(ec) << ec.message();
    }

    // Connects a client verifying host to server; the handshake's outcome.
    error_code connect(tls_server& server, std::string const& host)
    {
        aux::ssl_stream<tcp::socket> client(ioc, client_ctx);
        error_code ec;
        // Has to come before the connect: it sets the name to check and the server name, both used
        // during the handshake.
        client.setup_hostname(host, ec);
        EXPECT_FALSE(ec);
        std::optional<error_code> result;
        client.async_connect(server.endpoint(), [&](error_code const& e) { result = e; });
        EXPECT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
        // An empty result means the handshake did not finish in time; it is returned as an error
        // so that it cannot pass for success.
        return result.value_or(boost::asio::error::timed_out);
    }
};

TEST_F(ssl_fixture, host_names_and_addresses)
{
    // A wildcard covers one label: *.quillon.test accepts peer.quillon.test but not
    // a.peer.quillon.test.
    struct
    {
        char const* alt_names;
        char const* host;
        bool accepted;
    } const cases[] = {
        {"DNS:quillon.test", "quillon.test", true},
        {"DNS:quillon.test", "other.test", false},
        {"IP:127.0.0.1", "127.0.0.1", true},
        // A literal is checked as an address, not against the names.
        {"DNS:localhost,DNS:127.0.0.1", "127.0.0.1", false},
        {"DNS:*.quillon.test", "peer.quillon.test", true},
        {"DNS:*.quillon.test", "a.peer.quillon.test", false},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string(c.alt_names) + " as " + c.host);
        // New for each row, since a server accepts a single connection.
        tls_server server(ioc, c.alt_names);
        error_code const ec = connect(server, c.host);
        EXPECT_EQ(!ec, c.accepted) << ec.message();
        if (!c.accepted)
        {
            // Shows that TLS refused the certificate. A connection error or the timed_out of
            // connect() belongs to another category.
            EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category());
        }
        // The server name is sent whatever the check says; a literal is never a server name.
        if (std::string(c.host) != "127.0.0.1")
        {
            EXPECT_EQ(server.server_name, c.host);
        }
    }
}

TEST_F(ssl_fixture, a_certificate_of_another_issuer_is_refused)
{
    test::test_certificate const other_ca("other CA", nullptr);
    tls_server server(ioc, nullptr);
    // Replaces the certificate from the constructor before anything is accepted. The name matches
    // the host, so the foreign issuer is what is left to refuse.
    use_certificate(server.ctx, test::test_certificate("server", "DNS:quillon.test", &other_ca).pem());
    EXPECT_TRUE(connect(server, "quillon.test").failed());
}

TEST_F(ssl_fixture, the_server_switches_context_on_the_server_name)
{
    tls_server server(ioc, "DNS:default.test");
    asio_ssl::context second(asio_ssl::context::tls_server);
    // The first context names default.test, so a successful connect to switched.test already
    // proves that the switch took place.
    use_certificate(second, test::test_certificate("second", "DNS:switched.test", &ca()).pem());
    // On a server this asks the client for a certificate but does not insist on one, so the client
    // here, which has none, still connects. It serves to make the mode differ from that of the
    // first context.
    second.set_verify_mode(asio_ssl::verify_peer);
    server.switch_to = &second;
    server.switch_name = "switched.test";

    // Only the second context's certificate names switched.test.
    EXPECT_EQ(connect(server, "switched.test"), error_code());
    ASSERT_TRUE(server.conn);
    // The server keeps its stream after the client in connect() is gone, so its state can still be
    // inspected.
    SSL* const s = server.conn->native_handle();
    EXPECT_TRUE(aux::ssl::has_context(s, second.native_handle()));
    EXPECT_FALSE(aux::ssl::has_context(s, server.ctx.native_handle()));
    // The SSL object was created with the first context's verify mode, so finding this value shows
    // that the switch brought the mode along with the certificate.
    EXPECT_EQ(::SSL_get_verify_mode(s), SSL_VERIFY_PEER);
}

TEST_F(ssl_fixture, data_flows_after_the_handshake)
{
    tls_server server(ioc, "DNS:quillon.test");
    aux::ssl_stream<tcp::socket> client(ioc, client_ctx);
    error_code ec;
    client.setup_hostname("quillon.test", ec);
    std::optional<error_code> result;
    client.async_connect(server.endpoint(), [&](error_code const& e) { result = e; });
    // Both sides have to be done: the client can finish its handshake before the server has
    // processed the client's last message.
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value() && server.handshake.has_value(); }));
    ASSERT_EQ(*result, error_code());

    std::string const text = "over TLS";
    std::size_t written = 0;
    // Write and read are both started before the loop runs, which then drives the two ends
    // together. The text lives in this scope because the buffers do not copy it.
    client.async_write_some(boost::asio::buffer(text), [&](error_code const&, std::size_t n) { written = n; });
    std::string got(text.size(), '\0');
    // Set when the whole read completes, so it reaches the full size at once and can serve as the
    // condition below.
    std::size_t read = 0;
    boost::asio::async_read(*server.conn, boost::asio::buffer(got),
                            [&](error_code const&, std::size_t n) { read = n; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return read == text.size(); }));
    EXPECT_EQ(got, text);
    EXPECT_EQ(written, text.size());
}

TEST_F(ssl_fixture, a_failed_inner_connect_sends_no_tls)
{
    // Binds a port chosen by the kernel and releases it at the end of the block, which gives a
    // port where nobody listens.
    int port = 0;
    {
        tcp::acceptor a(ioc, {make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    aux::ssl_stream<tcp::socket> client(ioc, client_ctx);
    std::optional<error_code> result;
    client.async_connect({make_address("127.0.0.1"), std::uint16_t(port)}, [&](error_code const& e) { result = e; });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    // The TCP error arrives unchanged: the failed connect ends the operation, and no TLS handshake
    // replaces it with an error of its own.
    EXPECT_EQ(*result, boost::asio::error::connection_refused);
}

TEST_F(ssl_fixture, a_moved_from_stream_reports_bad_file_descriptor)
{
    aux::ssl_stream<tcp::socket> a(ioc, client_ctx);
    // The TLS stream moves to b and leaves a without one, yet a must still answer calls with an
    // error instead of using a null stream.
    aux::ssl_stream<tcp::socket> b(std::move(a));
    EXPECT_TRUE(b.has_stream());
    EXPECT_FALSE(a.has_stream());
    error_code ec;
    a.setup_hostname("x.test", ec);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    char buf[1];
    a.read_some(boost::asio::buffer(buf), ec);
    EXPECT_EQ(ec, boost::system::errc::bad_file_descriptor);
    // The calls above report through ec. An asynchronous start has no such argument, so it throws
    // at once and the handler is not used.
    EXPECT_THROW(a.async_read_some(boost::asio::buffer(buf), [](error_code const&, std::size_t) {}),
                 boost::system::system_error);
}

TEST(ssl, trusting_text_without_a_certificate_fails_and_keeps_the_context)
{
    asio_ssl::context ctx(asio_ssl::context::tls_client);
    // Compared by address to tell whether the store was replaced: kept after a failure, exchanged
    // after a success.
    X509_STORE* const before = ::SSL_CTX_get_cert_store(ctx.native_handle());
    error_code ec;
    // A failure must not leave the context with an empty store, which would lose the certificates
    // it trusted before.
    aux::ssl::set_trust_certificate(ctx.native_handle(), "no certificate here", ec);
    EXPECT_TRUE(ec.failed());
    EXPECT_STREQ(ec.category().name(), "asio.ssl");
    EXPECT_EQ(::SSL_CTX_get_cert_store(ctx.native_handle()), before);

    // Clears the earlier failure, so the check below is about the second call.
    ec.clear();
    aux::ssl::set_trust_certificate(ctx.native_handle(), ca().pem().certificate, ec);
    EXPECT_FALSE(ec);
    EXPECT_NE(::SSL_CTX_get_cert_store(ctx.native_handle()), before);
}

TEST(ssl, setting_up_a_host_name_sets_the_server_name)
{
    boost::asio::io_context ioc;
    asio_ssl::context ctx(asio_ssl::context::tls);
    error_code ec;
    // The callback just returns 0, which is SSL_TLSEXT_ERR_OK. No handshake takes place in this
    // test.
    aux::ssl::set_server_name_callback(
        ctx.native_handle(), [](SSL*, int*, void*) { return 0; }, &ioc, ec);
    aux::ssl_stream<tcp::socket> s(ioc, ctx);
    s.setup_hostname("quillon.test", ec);
    EXPECT_FALSE(ec);
    // On a client that has not connected, OpenSSL returns the name that was set locally, so no
    // peer is needed to see it.
    EXPECT_EQ(::SSL_get_servername(s.native_handle(), TLSEXT_NAMETYPE_host_name), std::string("quillon.test"));
}

} // namespace
} // namespace quillon
