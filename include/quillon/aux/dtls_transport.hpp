// DTLS 1.2 over datagrams handed in and out by the caller: the handshake with the peer's
// certificate checked against the fingerprint its SDP announced, then application records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/dtls_certificate.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;
using BIO = struct bio_st;
using X509_STORE_CTX = struct x509_store_ctx_st;

namespace quillon::rtc {

class dtls_transport
{
public:
    struct callbacks
    {
        std::function<void(std::span<std::uint8_t const>)> send_datagram;
        std::function<void()> connected;
        std::function<void(std::span<std::uint8_t const>)> received;
        // The handshake failed (a fingerprint mismatch among the reasons), or the peer closed.
        std::function<void(std::string const&)> failed;
    };

    // Throws std::runtime_error when OpenSSL cannot set up the session.
    dtls_transport(dtls_certificate const& certificate, bool client, sha256_fingerprint remote_fingerprint,
                   callbacks events);
    ~dtls_transport();
    dtls_transport(dtls_transport const&) = delete;
    dtls_transport& operator=(dtls_transport const&) = delete;

    void start();
    void receive(std::span<std::uint8_t const> datagram);
    // When the handshake wants to resend, and the call that resends.
    std::optional<std::chrono::milliseconds> next_timeout() const;
    void handle_timeout();

    // One application record; false when not connected.
    bool send(std::span<std::uint8_t const> data);
    void shutdown();

    bool is_connected() const { return m_phase == phase::connected; }
    std::string cipher() const;

private:
    enum class phase
    {
        idle,
        handshaking,
        connected,
        failed
    };

    static int bio_write(BIO* bio, char const* data, int size);
    static int bio_read(BIO* bio, char* data, int size);
    static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
    static int verify_peer(int preverified, X509_STORE_CTX* store);

    void advance();
    void fail(std::string const& reason);

    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    sha256_fingerprint m_remote_fingerprint;
    callbacks m_events;
    phase m_phase = phase::idle;
    std::span<std::uint8_t const> m_incoming;
    std::vector<std::uint8_t> m_plaintext;
};

} // namespace quillon::rtc
