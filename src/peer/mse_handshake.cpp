// The message stream encryption handshake: key exchange, synchronisation searches, the choice of
// plaintext or RC4, and the RC4 keys.
#include "quillon/aux/mse_handshake.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {

namespace {

// The longest pad either side may put before its synchronisation point, and the longest PadC/PadD.
constexpr std::size_t max_pad = 512;
constexpr std::size_t hash_size = 20;
constexpr std::size_t vc_size = 8;
// Obfuscated info-hash and VC that follow the sync hash.
constexpr std::size_t skey_vc_size = hash_size + vc_size;
// crypto_provide/crypto_select and len(PadC)/len(PadD).
constexpr std::size_t crypto_field_size = 6;
// The BitTorrent handshake is the most the initial payload may carry.
constexpr std::size_t max_initial_payload = 68;

void append_u32(std::string& out, std::uint32_t v)
{
    // Big-endian, as the fields are read on the other side: a value of 2 becomes the bytes 0, 0,
    // 0, 2.
    char const b[] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void append_u16(std::string& out, std::uint16_t v)
{
    char const b[] = {char(v >> 8), char(v)};
    out.append(b, 2);
}

void append_random_pad(std::string& out, std::size_t n)
{
    // The old size is kept because the string may move when it grows; the random bytes go to the
    // new tail and what was queued before is untouched.
    std::size_t const at = out.size();
    out.resize(at + n);
    random_bytes({out.data() + at, n});
}

// The tag and the data are hashed back to back with no separator, so both sides must use the same
// tag to arrive at the same digest.
sha1_hash hash_of(std::string_view tag, std::span<char const> data)
{
    return hasher().update(tag.data(), std::int32_t(tag.size())).update(data).final();
}

// The first match of the needle within the first `limit` bytes of the haystack.
std::optional<std::size_t> find_within(std::string_view haystack, std::string_view needle, std::size_t limit)
{
    std::size_t const at = haystack.substr(0, limit).find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

// The span borrows the digest's storage, so the digest must outlive it.
std::span<char const> hash_span(sha1_hash const& h) { return {h.data(), hash_size}; }

// XOR undoes itself, so the same function hides the stream key hash when dialling and recovers it
// when accepting. The first argument is a copy, which leaves the caller's digest unchanged.
sha1_hash xor_of(sha1_hash a, sha1_hash const& b)
{
    for (std::size_t i = 0; i < hash_size; ++i) a[i] ^= b[i];
    return a;
}

} // namespace

char const* enc_policy_name(int policy)
{
    constexpr char const* names[] = {"forced", "enabled", "disabled"};
    // A policy outside 0 to 2 gives an empty string instead of reading past the table.
    return policy >= 0 && policy < 3 ? names[policy] : "";
}

char const* enc_level_name(std::uint32_t level)
{
    // Indexed by the level's bits: 1 is plaintext, 2 is RC4, and 3 names both.
    constexpr char const* names[] = {"", "plaintext", "rc4", "plaintext rc4"};
    return level < 4 ? names[level] : "";
}

mse_rc4_keys derive_rc4_keys(std::span<char const> secret, sha1_hash const& stream_key)
{
    auto key = [&](char const* name) {
        // The length 4 covers the key name without its terminating zero, which must stay out of
        // the hash.
        return hasher().update(name, 4).update(secret).update(hash_span(stream_key)).final();
    };
    return {key("keyA"), key("keyB")};
}

std::shared_ptr<rc4_handler> init_pe_rc4_handler(std::span<char const> secret, sha1_hash const& stream_key,
                                                 bool outgoing)
{
    auto const keys = derive_rc4_keys(secret, stream_key);
    auto handler = std::make_shared<rc4_handler>();
    // The dialling side encrypts with key A and decrypts with key B, and the accepting side does
    // the reverse. Swapping them on one side alone would turn the whole exchange into noise.
    handler->set_incoming_key(hash_span(outgoing ? keys.key_b : keys.key_a));
    handler->set_outgoing_key(hash_span(outgoing ? keys.key_a : keys.key_b));
    return handler;
}

mse_handshake::mse_handshake(bool outgoing, mse_options const& options, mse_log log,
                             std::unique_ptr<dh_key_exchange> keys)
    : m_outgoing(outgoing), m_options(options), m_log(std::move(log)), m_dh(std::move(keys))
{
    if (!m_dh) m_dh = std::make_unique<dh_key_exchange>();
}

mse_handshake mse_handshake::outgoing(mse_options const& options, sha1_hash const& stream_key,
                                      mse_initial_payload initial_payload, mse_log log,
                                      std::unique_ptr<dh_key_exchange> keys)
{
    // The stream key and payload source are stored before any input can arrive, because the reply
    // to the peer's key uses both. Our own key is queued right here, so there is output to send
    // before the first feed.
    mse_handshake h(true, options, std::move(log), std::move(keys));
    h.m_stream_key = stream_key;
    h.m_initial_payload = std::move(initial_payload);
    h.write_pe1_2_dhkey();
    return h;
}

mse_handshake mse_handshake::incoming(mse_options const& options, mse_torrent_lookup lookup, mse_log log,
                                      std::unique_ptr<dh_key_exchange> keys)
{
    // Nothing is queued yet: the accepting side answers with its key once the peer's key is
    // complete, and learns the stream key later through the lookup.
    mse_handshake h(false, options, std::move(log), std::move(keys));
    h.m_lookup = std::move(lookup);
    return h;
}

// Gives the number of bytes the current state is still sure to need, so a reader can wait for that
// many without stalling on an optional pad. Waiting for the sync hash needs 20 + 28 = 48 bytes:
// with 30 buffered the answer is 18, and with 60 buffered, while the pad is still being searched,
// it is 1.
int mse_handshake::bytes_wanted() const
{
    std::size_t need = 1;
    switch (m_state)
    {
    case state_t::expect_dh_key: need = mse_key_size; break;
    case state_t::expect_sync_hash: need = hash_size + skey_vc_size; break;
    case state_t::expect_skey_vc: need = skey_vc_size; break;
    case state_t::expect_sync_vc: need = vc_size + crypto_field_size; break;
    case state_t::expect_crypto_field: need = crypto_field_size; break;
    case state_t::expect_pad:
    case state_t::expect_initial_payload: need = m_packet; break;
    case state_t::done:
    case state_t::failed: break;
    }
    return int(std::max<std::size_t>(1, need > m_in.size() ? need - m_in.size() : 1));
}

// The exchange leaves an empty string behind, so queued bytes are handed out once.
std::string mse_handshake::take_send() { return std::exchange(m_send, {}); }

std::string mse_handshake::take_received() { return std::exchange(m_received, {}); }

void mse_handshake::feed(std::span<char const> bytes)
{
    if (m_state == state_t::failed) return;
    if (m_state == state_t::done)
    {
        // After the handshake the input bypasses the buffer. Just the newly appended part is
        // decrypted, since the earlier part already is and the RC4 stream must advance once per
        // byte.
        std::size_t const at = m_received.size();
        m_received.append(bytes.data(), bytes.size());
        if (m_rc4_encrypted) m_rc4->decrypt({m_received.data() + at, bytes.size()});
        return;
    }
    m_in.append(bytes.data(), bytes.size());
    // One read may complete several stages, so steps run until one reports that it lacks bytes or
    // the state becomes final.
    while (m_state != state_t::done && m_state != state_t::failed && step())
    {}
}

bool mse_handshake::step()
{
    switch (m_state)
    {
    case state_t::expect_dh_key: return on_dh_key();
    case state_t::expect_sync_hash: return on_sync_hash();
    case state_t::expect_skey_vc: return on_skey_vc();
    case state_t::expect_sync_vc: return on_sync_vc();
    case state_t::expect_crypto_field: return on_crypto_field();
    case state_t::expect_pad: return on_pad();
    case state_t::expect_initial_payload: return on_initial_payload();
    case state_t::done:
    case state_t::failed: break;
    }
    return false;
}

// Returns false so that a handler can return it directly and stop the feeding loop. The state, not
// the return value, tells a failure from a wait for more input. Clearing the buffer and cipher is
// final: later input is dropped at the top of feed.
bool mse_handshake::fail(errors::error_code_enum error, operation_t op, disconnect_severity_t severity)
{
    m_failure = {errors::make_error_code(error), op, severity};
    m_state = state_t::failed;
    m_in.clear();
    m_rc4.reset();
    return false;
}

void mse_handshake::log(char const* format, ...) const
{
    if (!m_log.write || (m_log.enabled && !m_log.enabled())) return;
    // A longer line is cut to fit, with its terminating zero kept.
    char line[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    m_log.write(line);
}

bool mse_handshake::consume_through(std::string_view marker, char const* what, state_t next,
                                    errors::error_code_enum error, operation_t op, disconnect_severity_t severity)
{
    // The search restarts at the front on each call, so a marker split across two reads is still
    // found. For the 20-byte hash the window is 532 bytes, which lets the marker begin at offset
    // 512 at the latest.
    auto const found = find_within(m_in, marker, max_pad + marker.size());
    if (!found)
    {
        // Below a full window the marker may still arrive, so the state stays as it is. Once the
        // window is full without a match, more input could not help.
        if (m_in.size() >= max_pad + marker.size()) return fail(error, op, severity);
        return false;
    }
    // The input holds every byte since the other side's key, so this is the pad's length.
    log("sync point (%s) found at offset %d", what, int(*found));
    consume(*found + marker.size());
    m_state = next;
    return true;
}

bool mse_handshake::on_dh_key()
{
    if (m_in.size() < std::size_t(mse_key_size)) return false;
    // The accepting side sends its key before computing the secret; the dialling side sent its own
    // when it was created.
    if (!m_outgoing) write_pe1_2_dhkey();
    if (!m_dh->compute_secret(std::span<char const, mse_key_size>(m_in.data(), mse_key_size)))
        return fail(errors::invalid_encrypt_handshake, operation_t::encryption, disconnect_severity::peer_error);
    log("received DH key");
    // Removed after the secret is computed, as that reads the key straight from the buffer. What
    // remains begins with the peer's pad.
    consume(mse_key_size);
    if (m_outgoing)
    {
        m_state = state_t::expect_sync_vc;
        write_pe_sync();
    }
    else
    {
        m_state = state_t::expect_sync_hash;
    }
    return true;
}

bool mse_handshake::on_sync_hash()
{
    if (!m_sync_hash)
    {
        // Computed once and kept across calls, because the search may need many reads.
        m_sync_hash = hash_of("req1", m_dh->secret());
        // Only the hash: the secret it comes from must never reach a log.
        log("looking for synchash %s", to_hex(hash_span(*m_sync_hash)).c_str());
    }
    if (!consume_through({m_sync_hash->data(), hash_size}, "hash", state_t::expect_skey_vc, errors::sync_hash_not_found,
                         operation_t::encryption, disconnect_severity::failure))
        return false;
    m_sync_hash.reset();
    return true;
}

bool mse_handshake::on_skey_vc()
{
    if (m_in.size() < skey_vc_size) return false;
    // Removing the mask leaves the hash of "req2" and the stream key, the value the lookup is
    // given; the stream key itself is not sent.
    sha1_hash const req2_hash = xor_of(sha1_hash(m_in.data()), m_dh->xor_mask());
    auto const key = m_lookup ? m_lookup(req2_hash) : std::nullopt;
    if (!key) return fail(errors::invalid_info_hash, operation_t::bittorrent, disconnect_severity::failure);
    m_stream_key = *key;
    m_rc4 = init_pe_rc4_handler(m_dh->secret(), m_stream_key, false);
    log("computed RC4 keys");
    log("stream key found, torrent located");

    // The first 20 bytes are the masked hash and were not encrypted. RC4 starts at the
    // verification constant, which must decrypt to eight zero bytes; that shows both sides derived
    // the same keys.
    auto vc = front(skey_vc_size).subspan(hash_size);
    m_rc4->decrypt(vc);
    if (std::any_of(vc.begin(), vc.end(), [](char c) { return c != 0; }))
        return fail(errors::invalid_encryption_constant, operation_t::encryption, disconnect_severity::peer_error);
    log("verification constant found");
    consume(skey_vc_size);
    m_state = state_t::expect_crypto_field;
    return true;
}

bool mse_handshake::on_sync_vc()
{
    if (!m_sync_vc)
    {
        // Decrypting zeros gives the keystream, which is VC as the other side encrypted it.
        m_sync_vc.emplace();
        m_sync_vc->fill(0);
        // This also moves the incoming keystream past the constant's 8 bytes. The matched bytes
        // are therefore consumed without being decrypted again, and the crypto field is read at
        // the right keystream position.
        m_rc4->decrypt(*m_sync_vc);
    }
    if (!consume_through({m_sync_vc->data(), vc_size}, "verification constant", state_t::expect_crypto_field,
                         errors::invalid_encryption_constant, operation_t::encryption, disconnect_severity::peer_error))
        return false;
    m_sync_vc.reset();
    return true;
}

bool mse_handshake::on_crypto_field()
{
    // The size is checked before decrypting: a retry after a partial decrypt would advance the
    // keystream twice and garble what follows.
    if (m_in.size() < crypto_field_size) return false;
    auto field = front(crypto_field_size);
    m_rc4->decrypt(field);
    std::uint32_t const crypto = read_u32(field.data());
    std::size_t const pad_size = read_u16(field.data() + 4);
    consume(crypto_field_size);
    log("crypto %s : [%s%s ]", m_outgoing ? "select" : "provide", crypto & mse_level::plaintext ? " plaintext" : "",
        crypto & mse_level::rc4 ? " rc4" : "");

    if (m_outgoing)
    {
        // The peer's choice is masked with what we allow, so a method we did not offer counts as
        // no choice.
        std::uint32_t const selected = crypto & m_options.allowed_enc_level;
        if (selected == 0)
            return fail(errors::unsupported_encryption_mode_selected, operation_t::encryption,
                        disconnect_severity::peer_error);
        // A peer that selects both is taken at its word for neither: the stream stays plain.
        if (selected == mse_level::plaintext) m_rc4_encrypted = false;
        if (selected == mse_level::rc4) m_rc4_encrypted = true;
    }
    else
    {
        std::uint32_t method = crypto & m_options.allowed_enc_level;
        if (method == 0)
            return fail(errors::unsupported_encryption_mode, operation_t::encryption, disconnect_severity::failure);
        // When both methods are possible the preference setting decides; otherwise the single
        // common bit is used as it stands.
        if (method == mse_level::both) method = m_options.prefer_rc4 ? mse_level::rc4 : mse_level::plaintext;
        // The reply goes out RC4-encrypted even when plaintext is selected, since the selection
        // governs just the stream after the handshake.
        write_pe_vc_cryptofield(method, int(random(max_pad)));
        m_rc4_encrypted = method == mse_level::rc4;
        log(" crypto select: %s", m_rc4_encrypted ? "rc4" : "plaintext");
    }

    if (pad_size > max_pad)
        return fail(errors::invalid_pad_size, operation_t::encryption, disconnect_severity::peer_error);

    // The incoming side reads len(IA) together with PadC.
    m_packet = m_outgoing ? pad_size : pad_size + 2;
    // Possible for the dialling side alone, with an empty pad. The accepting side has at least the
    // two length bytes left to read.
    if (m_packet == 0)
    {
        finish_pe_handshake();
        return true;
    }
    m_state = state_t::expect_pad;
    return true;
}

bool mse_handshake::on_pad()
{
    if (m_in.size() < m_packet) return false;
    auto pad = front(m_packet);
    // The pad's contents are not used, but it has to pass through the cipher to keep the keystream
    // in step.
    m_rc4->decrypt(pad);
    if (m_outgoing)
    {
        consume(m_packet);
        finish_pe_handshake();
        return true;
    }
    // The length sits in the last two bytes: a pad of 10 gives a packet of 12, with the length at
    // offsets 10 and 11.
    std::size_t const ia_size = read_u16(pad.data() + m_packet - 2);
    log("len(IA) : %d", int(ia_size));
    consume(m_packet);
    if (ia_size > max_initial_payload)
        return fail(errors::invalid_encrypt_handshake, operation_t::encryption, disconnect_severity::peer_error);
    if (ia_size == 0)
    {
        finish_pe_handshake();
        return true;
    }
    m_packet = ia_size;
    m_state = state_t::expect_initial_payload;
    return true;
}

bool mse_handshake::on_initial_payload()
{
    if (m_in.size() < m_packet) return false;
    auto payload = front(m_packet);
    // The initial payload is encrypted whichever method was selected, and becomes the first
    // received data, ahead of what the end of the handshake appends.
    m_rc4->decrypt(payload);
    log("decrypted ia : %d bytes", int(payload.size()));
    m_received.append(payload.data(), payload.size());
    consume(m_packet);
    end_handshake();
    return true;
}

void mse_handshake::write_pe1_2_dhkey()
{
    if (m_outgoing) log("initiating encrypted handshake");
    std::size_t const pad = random(max_pad);
    log("pad size: %d", int(pad));
    m_send.append(m_dh->local_key().data(), mse_key_size);
    append_random_pad(m_send, pad);
    log("sent DH key");
}

void mse_handshake::write_pe_sync()
{
    auto const& secret = m_dh->secret();
    sha1_hash const sync_hash = hash_of("req1", secret);
    sha1_hash const obfuscated = xor_of(hash_of("req2", hash_span(m_stream_key)), m_dh->xor_mask());
    log("writing synchash");
    m_send.append(sync_hash.data(), hash_size);
    m_send.append(obfuscated.data(), hash_size);

    m_rc4 = init_pe_rc4_handler(secret, m_stream_key, true);
    log("computed RC4 keys");
    log("%s", enc_level_name(m_options.allowed_enc_level));
    // The payload is fetched before the crypto field is written, because its length is part of
    // that field. The callback is then released, as it is needed once.
    std::string const payload = m_initial_payload ? m_initial_payload() : std::string();
    m_initial_payload = nullptr;
    write_pe_vc_cryptofield(m_options.allowed_enc_level, int(random(max_pad)), payload.size());

    std::size_t const at = m_send.size();
    m_send.append(payload);
    // Encrypted by a second call that continues the keystream where the length field ended,
    // matching the order of the bytes on the wire.
    m_rc4->encrypt({m_send.data() + at, payload.size()});
    // The outgoing side needs neither the secret nor the mask again.
    m_dh.reset();
}

void mse_handshake::write_pe_vc_cryptofield(std::uint32_t crypto_field, int pad_size, std::size_t initial_payload)
{
    // The verification constant, crypto field, pad and, when dialling, the payload length are laid
    // out in clear behind what is already queued, then encrypted in one run from this offset.
    // Bytes queued earlier, such as our public key, must stay untouched.
    std::size_t const at = m_send.size();
    m_send.append(vc_size, '\0');
    append_u32(m_send, crypto_field);
    append_u16(m_send, static_cast<std::uint16_t>(pad_size));
    append_random_pad(m_send, std::size_t(pad_size));
    if (m_outgoing) append_u16(m_send, static_cast<std::uint16_t>(initial_payload));
    m_rc4->encrypt({m_send.data() + at, m_send.size() - at});
}

void mse_handshake::finish_pe_handshake()
{
    std::size_t const remaining = end_handshake();
    if (m_rc4_encrypted) m_decrypted_remaining = int(remaining);
}

std::size_t mse_handshake::end_handshake()
{
    m_state = state_t::done;
    // Bytes that came with the end of the handshake are already stream data: decrypt them once.
    std::string rest = std::exchange(m_in, {});
    // With plaintext selected the leftover bytes are passed on as they came, and the cipher is
    // released below because nothing uses it again.
    if (m_rc4_encrypted) m_rc4->decrypt(rest);
    m_received.append(rest);
    if (!m_rc4_encrypted) m_rc4.reset();
    return rest.size();
}

} // namespace quillon::aux
