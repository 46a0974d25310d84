// Message stream encryption on a BitTorrent connection: the handshake in front of the wire reader,
// the choice of plaintext or RC4 for the rest of the stream, and encrypting queued bytes in place
// when the send path reaches them.
#include <algorithm>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/mse_handshake.hpp"
#include "quillon/aux/obfuscated_hash.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

mse_options options_of(session_settings const& settings)
{
    mse_options o;
    o.allowed_enc_level = std::uint32_t(settings.get_int(settings_pack::allowed_enc_level)) & mse_level::both;
    o.prefer_rc4 = settings.get_bool(settings_pack::prefer_rc4);
    return o;
}

} // namespace

int bt_peer_connection::next_packet_size() const { return m_mse ? m_mse->bytes_wanted() : m_reader.bytes_wanted(); }

mse_log bt_peer_connection::encryption_log()
{
    return {[this] { return should_log(info); },
            [this](char const* line) { peer_log(info, peer_log_event::ENCRYPTION, "%s", line); }};
}

void bt_peer_connection::start_outgoing_encryption()
{
    // Our handshake travels encrypted inside the encryption handshake, written once the other
    // side's key arrived.
    auto handshake = [this] {
        std::array<char, handshake_size> const h = build_handshake();
        return std::string(h.begin(), h.end());
    };
    m_mse = std::make_unique<mse_handshake>(
        mse_handshake::outgoing(options_of(m_settings), wire_info_hash(), handshake, encryption_log()));
    append_send(m_mse->take_send());
    m_recv_buffer.reset(next_packet_size());
    start_receive();
}

void bt_peer_connection::start_incoming_encryption(std::span<char const> bytes)
{
    m_mse = std::make_unique<mse_handshake>(mse_handshake::incoming(
        options_of(m_settings), [this](sha1_hash const& req2) { return find_encrypted_torrent(req2); },
        encryption_log()));
    // The wire reader counted these bytes when it took them.
    feed_encryption_handshake(bytes, false);
}

std::optional<sha1_hash> bt_peer_connection::find_encrypted_torrent(sha1_hash const& req2_hash)
{
    // The hash arrives unmasked already.
    torrent* const found = m_ses.find_encrypted_torrent(req2_hash, sha1_hash());
    if (found == nullptr) return std::nullopt;
    if (m_torrent.expired())
    {
        attach_incoming(found->info_hashes());
        if (m_disconnecting) return std::nullopt;
    }
    info_hash_t const ih = found->info_hashes();
    if (m_peer_info != nullptr)
    {
        if (ih.has_v1() && obfuscated_hash(ih.v1) == req2_hash)
            m_peer_info->pex_flag_0x80 = false;
        else if (ih.has_v2() && obfuscated_hash(ih.get(protocol_version::V2)) == req2_hash)
            m_peer_info->pex_flag_0x80 = true;
    }
    return wire_info_hash();
}

void bt_peer_connection::feed_encryption_handshake(std::span<char const> bytes, bool count)
{
    m_mse->feed(bytes);
    // What followed the handshake is counted by the wire reader that takes it.
    std::string const rest = m_mse->done() ? m_mse->take_received() : std::string();
    if (count) peer_connection::received_bytes(0, std::max(0, int(bytes.size()) - int(rest.size())));
    append_send(m_mse->take_send());
    if (m_disconnecting) return;

    if (m_mse->state() == mse_handshake::state_t::failed)
    {
        mse_failure const& f = m_mse->failure();
        disconnect(f.error, f.operation, f.severity);
        return;
    }
    if (m_mse->done()) finish_encryption_handshake(rest);
}

void bt_peer_connection::finish_encryption_handshake(std::string const& rest)
{
    std::unique_ptr<mse_handshake> const mse = std::move(m_mse);
    m_encrypted = true;
    m_rc4_encrypted = mse->rc4_encrypted();
    if (m_rc4_encrypted)
    {
        // What is queued now (our key, sync or reply) was encrypted by the handshake; every byte
        // queued from here on is encrypted when the send path reaches it.
        int const pending = m_send_barrier == no_barrier ? m_send_buffer.size() : m_send_buffer.size() - m_send_barrier;
        if (m_enc_handler.switch_send_crypto(mse->cipher(), pending)) m_send_barrier = m_send_buffer.size();
        m_enc_handler.switch_recv_crypto(mse->cipher());
    }
    if (m_outgoing && m_peer_info != nullptr
        && m_settings.get_int(settings_pack::out_enc_policy) == settings_pack::pe_enabled)
        m_peer_info->encryption_hint = true;

    // The initial payload (incoming) and whatever followed the handshake in the same read, decrypted
    // once by the handshake, go on as the plain stream.
    if (std::optional<int> const remaining = mse->decrypted_remaining())
        peer_log(peer_log_alert::incoming_message, peer_log_event::ENCRYPTION, "decrypted remaining %d bytes",
                 *remaining);
    m_reader.restart_handshake();
    m_reader.feed(rest);
}

peer_connection::send_barrier_result bt_peer_connection::send_barrier(std::span<std::span<char> const> buffers)
{
    auto const [next, extra] = m_enc_handler.encrypt(buffers);
    if (next != 0) peer_log(peer_log_alert::outgoing, peer_log_event::SEND_BARRIER, "encrypted block s = %d", next);
    return {next, extra};
}

} // namespace quillon::aux
