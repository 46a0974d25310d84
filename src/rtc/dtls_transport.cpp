// DTLS through OpenSSL with a BIO that passes whole datagrams to and from the caller.
#include "quillon/aux/dtls_transport.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quillon::rtc {

namespace {

// Handshake flights are cut to fit this; SCTP packets are made smaller still, so that each fits
// one record in one datagram.
constexpr long dtls_mtu = 1280;

// The ciphers browsers offer for data channels.
constexpr char const* cipher_list =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";

// The method table is built on the first call and shared by later ones, whose arguments are then
// ignored. That works because the one caller passes the same three functions each time.
BIO_METHOD* datagram_bio_method(int (*write)(BIO*, char const*, int), int (*read)(BIO*, char*, int),
                                long (*ctrl)(BIO*, int, long, void*))
{
    static BIO_METHOD* const method = [&] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillon datagram");
        BIO_meth_set_write(m, write);
        BIO_meth_set_read(m, read);
        BIO_meth_set_ctrl(m, ctrl);
        BIO_meth_set_create(m, [](BIO* bio) {
            // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

// One slot number for the whole process, reserved on first use; it lets verify_peer get from an
// SSL object back to its transport.
int transport_index()
{
    static int const index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Reports the oldest queued error and empties the queue, since leftovers would mislead a later
// SSL_get_error.
std::string openssl_error()
{
    char text[256] = "unknown error";
    if (unsigned long const code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    return text;
}

} // namespace

// Sets up the session without sending; the handshake waits for start(). The destructor does not
// run when a constructor throws, so the error paths free the context by hand. The plaintext buffer
// exceeds the 16384 bytes a record can carry, so one SSL_read takes a whole record.
dtls_transport::dtls_transport(dtls_certificate const& certificate, bool client, sha256_fingerprint remote_fingerprint,
                               callbacks events)
    : m_remote_fingerprint(remote_fingerprint), m_events(std::move(events)), m_plaintext(16384 + 256)
{
    m_context = SSL_CTX_new(DTLS_method());
    if (m_context == nullptr) throw std::runtime_error("cannot make a DTLS context");
    SSL_CTX_set_min_proto_version(m_context, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(m_context, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(m_context, cipher_list);
    SSL_CTX_set1_groups_list(m_context, "X25519:P-256:P-384");
    // Both roles demand a certificate: without FAIL_IF_NO_PEER_CERT a server would accept a client
    // that sends none, and verify_peer would not run.
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &dtls_transport::verify_peer);
    SSL_CTX_set_read_ahead(m_context, 1);
    if (SSL_CTX_use_certificate(m_context, certificate.certificate()) != 1
        || SSL_CTX_use_PrivateKey(m_context, certificate.key()) != 1)
    {
        SSL_CTX_free(m_context);
        throw std::runtime_error("cannot use the DTLS certificate: " + openssl_error());
    }
    m_ssl = SSL_new(m_context);
    if (m_ssl == nullptr)
    {
        SSL_CTX_free(m_context);
        throw std::runtime_error("cannot make a DTLS session");
    }
    // Must be set before the handshake, when verify_peer looks it up.
    SSL_set_ex_data(m_ssl, transport_index(), this);
    BIO* const bio =
        BIO_new(datagram_bio_method(&dtls_transport::bio_write, &dtls_transport::bio_read, &dtls_transport::bio_ctrl));
    BIO_set_data(bio, this);
    // The same BIO serves both directions and the session takes it over, so SSL_free releases it.
    SSL_set_bio(m_ssl, bio, bio);
    // Keeps OpenSSL from asking the BIO for an MTU in place of the one set next.
    SSL_set_options(m_ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(m_ssl, dtls_mtu);
    if (client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
}

dtls_transport::~dtls_transport()
{
    SSL_free(m_ssl);
    SSL_CTX_free(m_context);
}

// OpenSSL's own verdict, the unnamed first argument, is disregarded. The peer's own certificate is
// compared, not whichever one the chain check is at, so repeated calls in a handshake agree.
int dtls_transport::verify_peer(int, X509_STORE_CTX* store)
{
    // The certificate is self-signed: what makes it trusted is the fingerprint in the SDP.
    auto* const ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* const self = static_cast<dtls_transport*>(SSL_get_ex_data(ssl, transport_index()));
    X509* const peer = X509_STORE_CTX_get0_cert(store);
    return peer != nullptr && certificate_fingerprint(peer) == self->m_remote_fingerprint ? 1 : 0;
}

// Reports the full size whatever became of the datagram: a loss looks the same as one on the
// network.
int dtls_transport::bio_write(BIO* bio, char const* data, int size)
{
    auto* const self = static_cast<dtls_transport*>(BIO_get_data(bio));
    self->m_events.send_datagram({reinterpret_cast<std::uint8_t const*>(data), std::size_t(size)});
    return size;
}

int dtls_transport::bio_read(BIO* bio, char* data, int size)
{
    auto* const self = static_cast<dtls_transport*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->m_incoming.empty())
    {
        // The retry flag turns "nothing here yet" into SSL_ERROR_WANT_READ; without it advance()
        // would see a failed handshake.
        BIO_set_retry_read(bio);
        return -1;
    }
    std::size_t const n = std::min(self->m_incoming.size(), std::size_t(size));
    std::memcpy(data, self->m_incoming.data(), n);
    // The datagram is used up by one read even if it was longer than size, as with a UDP socket.
    self->m_incoming = {};
    return int(n);
}

long dtls_transport::bio_ctrl(BIO*, int command, long, void*)
{
    switch (command)
    {
    // The handshake flushes after writing a flight and treats anything but success as an error.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return dtls_mtu;
    default: return 0;
    }
}

// Works once, from idle. A client sends its first flight here; a server finds nothing to read and
// waits for receive().
void dtls_transport::start()
{
    if (m_phase != phase::idle) return;
    m_phase = phase::handshaking;
    advance();
}

void dtls_transport::fail(std::string const& reason)
{
    if (m_phase == phase::failed) return;
    // Set before the event, so a handler that calls back in finds the transport already failed and
    // the event is not repeated.
    m_phase = phase::failed;
    m_events.failed(reason);
}

// Runs the session as far as the input allows: first the handshake, then, in the same call once it
// completes, the loop over decrypted data.
void dtls_transport::advance()
{
    if (m_phase == phase::handshaking)
    {
        int const result = SSL_do_handshake(m_ssl);
        if (result != 1)
        {
            int const error = SSL_get_error(m_ssl, result);
            // WANT_READ is the normal result between flights.
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                fail("DTLS handshake failed: " + openssl_error());
            return;
        }
        // Precedes the event because its handler may send() at once, which needs this phase.
        m_phase = phase::connected;
        m_events.connected();
    }
    // The phase is tested again on each round, since a received handler may shut the transport
    // down.
    while (m_phase == phase::connected)
    {
        int const read = SSL_read(m_ssl, m_plaintext.data(), int(m_plaintext.size()));
        if (read > 0)
        {
            m_events.received({m_plaintext.data(), std::size_t(read)});
            continue;
        }
        int const error = SSL_get_error(m_ssl, read);
        if (error == SSL_ERROR_ZERO_RETURN)
            fail("DTLS closed by the peer");
        else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            ERR_clear_error();
        return;
    }
}

// m_incoming views the caller's buffer for the length of this call and is reset afterwards, so a
// later bio_read cannot touch freed bytes. Datagrams before start() or after failure are dropped.
void dtls_transport::receive(std::span<std::uint8_t const> datagram)
{
    if (m_phase == phase::idle || m_phase == phase::failed) return;
    m_incoming = datagram;
    advance();
    m_incoming = {};
}

// Empty outside the handshake or when no timer runs. Rounds down to milliseconds: 1 s and 500000
// µs give 1500, and under a millisecond gives 0, which the caller treats as due.
std::optional<std::chrono::milliseconds> dtls_transport::next_timeout() const
{
    timeval left{};
    if (m_phase != phase::handshaking || DTLSv1_get_timeout(m_ssl, &left) != 1) return std::nullopt;
    return std::chrono::milliseconds(left.tv_sec * 1000 + left.tv_usec / 1000);
}

void dtls_transport::handle_timeout()
{
    // Resends the last flight if its timer has run out; a negative result means OpenSSL has given
    // up.
    if (m_phase == phase::handshaking && DTLSv1_handle_timeout(m_ssl) < 0) fail("DTLS handshake timed out");
}

bool dtls_transport::send(std::span<std::uint8_t const> data)
{
    if (m_phase != phase::connected) return false;
    int const written = SSL_write(m_ssl, data.data(), int(data.size()));
    if (written > 0) return true;
    ERR_clear_error();
    return false;
}

// Sends the closing alert if connected, and then uses the failed phase as a silent end: no event
// is raised, and later receive() and send() calls do nothing.
void dtls_transport::shutdown()
{
    if (m_phase == phase::connected) SSL_shutdown(m_ssl);
    m_phase = phase::failed;
}

std::string dtls_transport::cipher() const
{
    char const* const name = SSL_get_cipher_name(m_ssl);
    return name == nullptr ? std::string() : std::string(name);
}

} // namespace quillon::rtc
