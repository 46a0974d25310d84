// The message stream encryption handshake as a state machine fed received bytes; it answers with
// bytes to send and, once done, the received stream in plaintext and the cipher chosen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillon/aux/dh_key_exchange.hpp"
#include "quillon/aux/rc4_handler.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// The crypto_provide / crypto_select bits.
namespace mse_level {
inline constexpr std::uint32_t plaintext = 1;
inline constexpr std::uint32_t rc4 = 2;
inline constexpr std::uint32_t both = 3;
} // namespace mse_level

struct mse_options
{
    // The methods we offer and accept (allowed_enc_level).
    std::uint32_t allowed_enc_level = mse_level::both;
    // Incoming side: take RC4 over plaintext when both are possible.
    bool prefer_rc4 = false;
};

// "forced", "enabled" or "disabled": the names of the encryption policies in logs.
char const* enc_policy_name(int policy);
// "plaintext", "rc4" or "plaintext rc4": the names of the levels in logs.
char const* enc_level_name(std::uint32_t level);

// Where the handshake tells its steps, as log lines. `enabled` is asked first, so that nothing is
// formatted while no one reads the log; without `write` nothing is logged.
struct mse_log
{
    std::function<bool()> enabled;
    std::function<void(char const* line)> write;
};

// Maps SHA-1("req2" + info-hash), recovered from the wire, to the stream key of a torrent the
// session serves, or nothing.
using mse_torrent_lookup = std::function<std::optional<sha1_hash>(sha1_hash const& req2_hash)>;

// The outgoing side's initial payload (the BitTorrent handshake), made once the other side's key
// arrived, when it is sent.
using mse_initial_payload = std::function<std::string()>;

struct mse_failure
{
    error_code error;
    operation_t operation = operation_t::encryption;
    disconnect_severity_t severity = disconnect_severity::normal;
};

// keyA and keyB, each SHA-1 of its name, the secret and the stream key.
struct mse_rc4_keys
{
    sha1_hash key_a;
    sha1_hash key_b;
};
mse_rc4_keys derive_rc4_keys(std::span<char const> secret, sha1_hash const& stream_key);

// The cipher of one side: the outgoing side sends with keyA and receives with keyB.
std::shared_ptr<rc4_handler> init_pe_rc4_handler(std::span<char const> secret, sha1_hash const& stream_key,
                                                 bool outgoing);

class mse_handshake
{
public:
    enum class state_t : std::uint8_t
    {
        expect_dh_key,
        expect_sync_hash,
        expect_skey_vc,
        expect_sync_vc,
        expect_crypto_field,
        expect_pad,
        expect_initial_payload,
        done,
        failed
    };

    // The connecting side; its key and pad are queued at once. The initial payload (the 68-byte
    // BitTorrent handshake) is made and sent RC4-encrypted inside the handshake once the other
    // side's key arrived. A null key exchange draws one.
    static mse_handshake outgoing(mse_options const& options, sha1_hash const& stream_key,
                                  mse_initial_payload initial_payload, mse_log log = {},
                                  std::unique_ptr<dh_key_exchange> keys = nullptr);
    // The accepting side, which finds the torrent through the lookup.
    static mse_handshake incoming(mse_options const& options, mse_torrent_lookup lookup, mse_log log = {},
                                  std::unique_ptr<dh_key_exchange> keys = nullptr);

    // Takes received bytes. After the handshake they are decrypted when RC4 was chosen and join
    // received(); nothing happens after a failure.
    void feed(std::span<char const> bytes);

    // Bytes to send, in order; take_send() empties the queue.
    std::string const& send_queue() const { return m_send; }
    std::string take_send();

    // The plaintext stream after the handshake: on the incoming side it begins with the initial
    // payload. take_received() empties it.
    std::string take_received();

    // The bytes that complete the unit being waited for (at least 1): a receive buffer's next
    // packet size.
    int bytes_wanted() const;
    state_t state() const { return m_state; }
    bool done() const { return m_state == state_t::done; }
    mse_failure const& failure() const { return m_failure; }

    // After the handshake: whether the stream goes on in RC4, and then its cipher.
    bool rc4_encrypted() const { return m_rc4_encrypted; }
    std::shared_ptr<rc4_handler> const& cipher() const { return m_rc4; }
    // With RC4, the stream bytes that came with the handshake's last pad and were decrypted there;
    // nothing otherwise, and nothing when the handshake ended with an initial payload.
    std::optional<int> decrypted_remaining() const { return m_decrypted_remaining; }
    // The stream key; on the incoming side known once the torrent is found.
    sha1_hash const& stream_key() const { return m_stream_key; }

private:
    mse_handshake(bool outgoing, mse_options const& options, mse_log log, std::unique_ptr<dh_key_exchange> keys);

    bool step();
    bool on_dh_key();
    bool on_sync_hash();
    bool on_skey_vc();
    bool on_sync_vc();
    bool on_crypto_field();
    bool on_pad();
    bool on_initial_payload();

    void write_pe1_2_dhkey();
    void write_pe_sync();
    // The outgoing side follows the pad with len(IA), the size of its initial payload.
    void write_pe_vc_cryptofield(std::uint32_t crypto_field, int pad_size, std::size_t initial_payload = 0);
    void finish_pe_handshake();
    // Ends the handshake: what follows is stream data. Returns how many bytes of it were here.
    std::size_t end_handshake();
    bool fail(errors::error_code_enum error, operation_t op, disconnect_severity_t severity);
    // Consumes the input through `marker` (named `what` in the log), found behind at most the largest
    // pad, and moves to `next`; fails as given once that much is buffered without it. False while it
    // waits, and on failure.
    bool consume_through(std::string_view marker, char const* what, state_t next, errors::error_code_enum error,
                         operation_t op, disconnect_severity_t severity);
    void log(char const* format, ...) const __attribute__((format(printf, 2, 3)));
    std::span<char> front(std::size_t n) { return {m_in.data(), n}; }
    void consume(std::size_t n) { m_in.erase(0, n); }

    bool m_outgoing;
    mse_options m_options;
    mse_log m_log;
    mse_torrent_lookup m_lookup;
    std::unique_ptr<dh_key_exchange> m_dh;
    std::shared_ptr<rc4_handler> m_rc4;
    sha1_hash m_stream_key;
    mse_initial_payload m_initial_payload;
    std::optional<sha1_hash> m_sync_hash;
    std::optional<std::array<char, 8>> m_sync_vc;

    state_t m_state = state_t::expect_dh_key;
    // Bytes the current state waits for: a pad, or len(PadC) + 2, or len(IA).
    std::size_t m_packet = 0;
    bool m_rc4_encrypted = false;
    std::optional<int> m_decrypted_remaining;
    mse_failure m_failure;

    std::string m_in;
    std::string m_send;
    std::string m_received;
};

} // namespace quillon::aux
