// The BitTorrent connection: start, the plain handshake in both directions, feeding received bytes
// through the wire reader, and the split of sent bytes into payload and protocol.
#include "quillon/aux/bt_peer_connection.hpp"

#include <algorithm>

#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/mse_handshake.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/base64.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"
#include "quillon/identify_client.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/extensions.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// The parts form a chain: m_reader cuts the received bytes into units, m_dispatch checks and
// decodes them, and this object handles the result as the bt_message_sink. A call to
// m_reader.feed() therefore comes back into the on_ and incoming_ methods of this same object.
bt_peer_connection::bt_peer_connection(peer_connection_args&& args)
    : peer_connection(std::move(args)), m_dispatch(static_cast<bt_message_sink&>(*this)), m_reader(m_dispatch)
{
    peer_log(info, peer_log_event::CONSTRUCT, "bt_peer_connection");
}

bt_peer_connection::~bt_peer_connection() = default;

// Works only while a shared_ptr owns the object, so it cannot be used from the constructor.
std::shared_ptr<bt_peer_connection> bt_peer_connection::self_bt()
{
    return std::static_pointer_cast<bt_peer_connection>(shared_from_this());
}

void bt_peer_connection::start()
{
    peer_connection::start();
    m_recv_buffer.reset(m_reader.bytes_wanted());
    start_receive();
}

// The handshake lasts until both directions are done: ours has been built and the reader has got
// through theirs.
bool bt_peer_connection::in_handshake() const { return !m_sent_handshake || m_reader.in_handshake(); }

void bt_peer_connection::on_connected()
{
    if (m_disconnecting) return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // A torrent that is pausing gracefully takes on no new peers, so the connection is dropped
    // before a handshake byte is sent.
    if (t && t->is_graceful_paused())
    {
        peer_log(info, peer_log_event::ON_CONNECTED, "graceful-paused");
        disconnect(errors::make_error_code(errors::torrent_paused), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    cork c(*this);
    int policy = m_settings.get_int(settings_pack::out_enc_policy);
    // TLS already hides the stream, and a WebRTC channel is encrypted by its own transport.
    if (is_ssl(m_socket) || (m_peer_info != nullptr && m_peer_info->is_rtc)) policy = settings_pack::pe_disabled;
    peer_log(info, peer_log_event::ENCRYPTION, "outgoing encryption policy: %s", enc_policy_name(policy));
    if (policy == settings_pack::pe_enabled)
    {
        // Alternate between the two ways, so a peer that fails one is tried the other next time.
        bool const try_encrypted = m_peer_info != nullptr && m_peer_info->encryption_hint;
        // The hint is flipped before the result is known, so a failed attempt leaves the other way
        // for the next one. If it was true, this attempt is encrypted and the next starts plain.
        // on_peer_id() sets it back to false once a plain connection has worked. Without
        // m_peer_info nothing can be remembered, and the attempt is plain.
        if (m_peer_info != nullptr) m_peer_info->encryption_hint = !try_encrypted;
        if (try_encrypted) set_fast_reconnect(true);
        policy = try_encrypted ? settings_pack::pe_forced : settings_pack::pe_disabled;
    }
    if (policy == settings_pack::pe_forced)
    {
        // The plain handshake below must not be written in this case, as the encryption handshake
        // has to be the first thing on the stream.
        start_outgoing_encryption();
        return;
    }
    write_handshake();
    m_recv_buffer.reset(m_reader.bytes_wanted());
    start_receive();
}

// Yields all zeros, and leaves m_sent_handshake unset, if the torrent is gone. write_handshake()
// tests for that first, so it does not send such a block.
std::array<char, handshake_size> bt_peer_connection::build_handshake()
{
    std::array<char, handshake_size> out{};
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return out;
    // Set when the bytes are built, not when they leave. Whoever calls this has to send the
    // result, because in_handshake() and on_metadata() take the flag to mean that our side is
    // done.
    m_sent_handshake = true;
    // The v2 bit is left out for a peer already marked with pex_flag_0x80. on_info_hash() sets
    // that mark when a peer uses the v2 hash or announces v2.
    bool const announce_v2 = t->info_hashes().has_v2() && (m_peer_info == nullptr || !m_peer_info->pex_flag_0x80);
    reserved_bits const bits = our_reserved_bits(announce_v2);
    sha1_hash const ih = wire_info_hash();
    aux::write_handshake(out, bits, ih, m_our_peer_id);
    if (should_log(outgoing_message))
    {
        peer_log(outgoing_message, peer_log_event::EXTENSIONS, "%s", reserved_bits_text(bits).c_str());
        peer_log(outgoing, peer_log_event::HANDSHAKE, "sent peer_id: %s client: %s",
                 to_hex({m_our_peer_id.data(), 20}).c_str(), identify_client(m_our_peer_id).c_str());
        peer_log(outgoing_message, peer_log_event::HANDSHAKE, "ih: %s", to_hex({ih.data(), 20}).c_str());
    }
    return out;
}

void bt_peer_connection::write_handshake()
{
    if (m_torrent.expired()) return;
    append_send(build_handshake());
}

void bt_peer_connection::on_receive(error_code const& error, std::size_t bytes_transferred)
{
    int const n = static_cast<int>(bytes_transferred);
    if (error)
    {
        // On an error nothing is parsed, and the bytes are booked as protocol with no payload.
        peer_connection::received_bytes(0, n);
        return;
    }
    cork c(*this);
    std::span<char> const bytes = m_recv_buffer.tail_bytes(n);
    // While m_mse exists, the encryption handshake owns the stream and the reader must not see the
    // bytes.
    if (m_mse)
    {
        feed_encryption_handshake(bytes, true);
    }
    else
    {
        if (crypto_plugin* const decrypt = m_enc_handler.dec_handler())
        {
            std::span<char> const one[] = {bytes};
            // Decryption works in place: the span given to the reader below is the one decrypted
            // here. It has to run once, and in order of arrival, for each received chunk, because
            // a stream cipher moves on with every byte.
            auto const [consumed, produced, packet] = decrypt->decrypt(one);
            if (consumed + produced > 0)
                peer_log(incoming_message, peer_log_event::ENCRYPTION, "decrypted block s = %d", consumed + produced);
        }
        m_reader.feed(bytes);
    }
    // The reader and the encryption handshake keep what they need of a split unit: the receive
    // buffer starts afresh, sized to what completes that unit.
    m_recv_buffer.cut(m_recv_buffer.pos(), next_packet_size());
}

// Called once the plain protocol header is recognized, which can also happen inside an encrypted
// stream. That is why m_encrypted is tested next to the policy: with pe_forced, a header that came
// through encryption is accepted. Outgoing connections are not judged here, as on_connected()
// chose their form.
bool bt_peer_connection::on_protocol()
{
    int const policy = m_settings.get_int(settings_pack::in_enc_policy);
    if (!m_outgoing && policy == settings_pack::pe_forced && !m_encrypted && !is_ssl(m_socket))
    {
        disconnect(errors::make_error_code(errors::no_incoming_regular), operation_t::bittorrent,
                   disconnect_severity::normal);
        return false;
    }
    peer_log(incoming_message, peer_log_event::HANDSHAKE, "BitTorrent protocol");
    return true;
}

// Bytes that are not the protocol header may be the start of an encryption handshake. That is
// tried only for an incoming connection that is neither TLS nor already encrypted, and only if the
// policy allows it. In the other cases the connection is closed.
void bt_peer_connection::on_unrecognized_protocol(std::span<char const> bytes)
{
    peer_log(info, peer_log_event::ENCRYPTION, "unrecognized protocol header");
    if (is_ssl(m_socket))
    {
        peer_log(info, peer_log_event::ENCRYPTION, "SSL peers are not allowed to use any other encryption");
        disconnect(errors::make_error_code(errors::invalid_info_hash), operation_t::bittorrent,
                   disconnect_severity::failure);
        return;
    }
    // On an outgoing connection we chose how the stream starts, so the peer cannot switch to
    // encryption now. Inside an encrypted stream a second encryption handshake is not accepted
    // either.
    if (m_outgoing || m_encrypted)
    {
        disconnect(errors::make_error_code(errors::invalid_info_hash), operation_t::bittorrent,
                   disconnect_severity::failure);
        return;
    }
    if (m_settings.get_int(settings_pack::in_enc_policy) == settings_pack::pe_disabled)
    {
        disconnect(errors::make_error_code(errors::no_incoming_encrypted), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    peer_log(info, peer_log_event::ENCRYPTION, "attempting encrypted connection");
    // The bytes already read belong to the peer's encryption handshake. They are handed on, since
    // they will not arrive again.
    start_incoming_encryption(bytes);
}

// Takes one of two paths. If the torrent is already known, the peer's hash is compared with ours;
// if not, the hash chooses the torrent. Returning false stops the reader.
bool bt_peer_connection::on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash)
{
    peer_capabilities const caps = read_capabilities(reserved);
    if (should_log(incoming_message))
        peer_log(incoming_message, peer_log_event::EXTENSIONS, "%s ext: %s%s%s%s", reserved_bits_text(reserved).c_str(),
                 caps.dht ? "DHT " : "", caps.fast ? "FAST " : "", caps.v2 ? "v2 " : "",
                 caps.extensions ? "extension " : "");
    // Kept because the plugins are asked about these bits later, in on_peer_id().
    m_reserved_bits = reserved;

    std::shared_ptr<torrent> t = m_torrent.lock();
    if (t)
    {
        info_hash_t const ih = t->info_hashes();
        // The v2 hash is tried before the one we sent, so a peer may answer a v1 handshake with it
        // and is then marked as v2. Otherwise the hash has to equal wire_info_hash(), and all
        // zeros is refused even when it does.
        if (ih.has_v2() && info_hash == ih.get(protocol_version::V2))
        {
            if (m_peer_info != nullptr) m_peer_info->pex_flag_0x80 = true;
        }
        else if (info_hash != wire_info_hash() || info_hash.is_all_zeros())
        {
            peer_log(info, peer_log_event::PEER_ERROR, "received invalid info_hash");
            disconnect(errors::make_error_code(errors::invalid_info_hash), operation_t::bittorrent,
                       disconnect_severity::failure);
            return false;
        }
        peer_log(incoming, peer_log_event::HANDSHAKE, "info_hash received");
    }
    else
    {
        attach_incoming(info_hash_t(info_hash));
        // attach_incoming() can refuse the peer by disconnecting. Otherwise it sets m_torrent,
        // which is why the pointer is locked again below.
        if (m_disconnecting) return false;
        t = m_torrent.lock();
        if (!t) return false;
        if (caps.v2)
        {
            // A v2 claim contradicts a torrent whose metadata shows no v2 hash. Without metadata
            // that cannot be decided yet, so the peer is accepted and marked.
            if (t->valid_metadata() && !t->info_hashes().has_v2())
            {
                disconnect(errors::make_error_code(errors::invalid_info_hash), operation_t::bittorrent,
                           disconnect_severity::normal);
                return false;
            }
            if (m_peer_info != nullptr) m_peer_info->pex_flag_0x80 = true;
        }
    }
    // The accepting side answers only now, because its handshake carries the info hash and the
    // torrent was unknown until here. It must also follow the marking above, since both
    // build_handshake() and the v2 bit it sends depend on pex_flag_0x80.
    if (!m_outgoing) write_handshake();
    return !m_disconnecting;
}

// Last step of the handshake. Duplicates and connections to ourselves are turned away first, then
// the plugins decide whether to stay, and only after that are messages written. Each step that can
// disconnect is followed by a test, so nothing is sent on a closed connection.
bool bt_peer_connection::on_peer_id(sha1_hash const& pid)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return false;
    if (should_log(incoming))
        peer_log(incoming, peer_log_event::HANDSHAKE, "received peer_id: %s client: %s ascii: \"%s\"",
                 to_hex({pid.data(), 20}).c_str(), identify_client(pid).c_str(), printable_peer_id(pid).c_str());

    if (!m_settings.get_bool(settings_pack::allow_multiple_connections_per_pid))
    {
        for (peer_connection_interface* other : t->connections())
        {
            if (other == this || other->is_disconnecting()) continue;
            auto* const p = dynamic_cast<peer_connection*>(other);
            if (p == nullptr || p->pid() != pid) continue;
            error_code const dup = errors::make_error_code(errors::duplicate_peer_id);
            // If their id is above ours and this connection is outgoing, the test fails and this
            // one is closed. If this one is incoming, it stays and the other is closed.
            if (keep_connection_with_duplicate_peer_id(pid, m_our_peer_id, m_outgoing))
            {
                p->disconnect(dup, operation_t::bittorrent, disconnect_severity::normal);
                // The loop must not continue after the disconnect, which may change the list being
                // walked.
                break;
            }
            disconnect(dup, operation_t::bittorrent, disconnect_severity::normal);
            return false;
        }
    }

    set_pid(pid);
    m_client_version = identify_client(pid);
    // The limit is only ever lowered here; a smaller one already in force stays.
    if (limits_request_queue(pid) && m_max_out_request_queue > bitcomet_request_limit)
        set_max_out_request_queue(bitcomet_request_limit);

    // Meeting one of our own peer ids means that we connected to ourselves.
    if (t->has_own_peer_id(pid))
    {
        disconnect(errors::make_error_code(errors::self_connection), operation_t::bittorrent,
                   disconnect_severity::normal);
        return false;
    }
    for (std::size_t i = 0; i < m_extensions.size() && !m_disconnecting;)
    {
        // The copy keeps the plugin alive during its callback, even if the list changes meanwhile.
        // The index moves on only when the plugin stays: after erasing entry 1, the former entry 2
        // sits at 1 and is asked next.
        std::shared_ptr<peer_plugin> const ext = m_extensions[i];
        if (ext->on_handshake({m_reserved_bits.data(), m_reserved_bits.size()}))
            ++i;
        else
            m_extensions.erase(m_extensions.begin() + std::ptrdiff_t(i));
    }
    if (m_disconnecting) return false;
    if (m_dispatch.supports_extensions()) write_extensions();

    peer_log(incoming_message, peer_log_event::HANDSHAKE, "connection ready");
    // Failures are forgotten only at this point, so a peer that connects but breaks off during the
    // handshake keeps its count.
    if (m_peer_info != nullptr) t->clear_failcount(m_peer_info);
    // A plain connection worked: the next attempt starts plain again.
    if (m_outgoing && !m_encrypted && m_peer_info != nullptr
        && m_settings.get_int(settings_pack::out_enc_policy) == settings_pack::pe_enabled)
        m_peer_info->encryption_hint = false;

    // Our bitfield needs the number of pieces. Without metadata this block is skipped, and
    // on_metadata() sends the same messages later.
    if (t->valid_metadata())
    {
        write_bitfield();
        write_dht_port();
        maybe_send_hash_request();
        // Unchoking makes sense only if we have something to upload. has_picker() must be asked
        // before picker() is used.
        if (t->is_seed() || (t->has_picker() && t->picker().num_have() > 0)) maybe_unchoke_this_peer();
        // These clients are treated as interested right away, without waiting for an INTERESTED
        // message.
        if (implies_interest(pid)) incoming_interested();
    }
    return !m_disconnecting;
}

// Can run at any stage of the connection. During the handshake it sends nothing, because
// on_peer_id() will find the metadata and write the bitfield itself.
void bt_peer_connection::on_metadata()
{
    peer_log_event(info, peer_log_event::ON_METADATA);
    disconnect_if_redundant();
    if (m_disconnecting || !m_sent_handshake || m_reader.in_handshake()) return;
    // Our extension handshake went out before we knew whether we would only upload.
    if (std::shared_ptr<torrent> const t = m_torrent.lock(); t && !(t->flags() & torrent_flags::share_mode))
        send_upload_only(t->is_upload_only() && !t->super_seeding());
    // Keeps the bitfield to one per connection when it has already gone out.
    if (m_sent_bitfield) return;
    write_bitfield();
    write_dht_port();
    maybe_send_hash_request();
}

void bt_peer_connection::on_sent(error_code const& error, std::size_t bytes_transferred)
{
    int const n = static_cast<int>(bytes_transferred);
    if (error)
    {
        sent_bytes(0, n);
        return;
    }
    // m_payloads knows which parts of the send queue are block data. If 1000 bytes were sent and
    // 900 of them belong to blocks, 900 are booked as payload and 100 as protocol. It must see
    // each successful send, or later splits would be shifted.
    int const payload = m_payloads.on_sent(n);
    sent_bytes(payload, n - payload);
    // Only block data moves the time of the last upload; requests and keepalives do not.
    if (payload > 0)
        if (std::shared_ptr<torrent> const t = m_torrent.lock())
            t->set_last_upload(std::chrono::time_point_cast<seconds32>(clock_type::now()));
}

void bt_peer_connection::get_specific_peer_info(peer_info& p) const
{
    if (m_interesting) p.flags |= peer_info::interesting;
    if (m_choked) p.flags |= peer_info::choked;
    if (m_peer_interested) p.flags |= peer_info::remote_interested;
    if (m_peer_choked) p.flags |= peer_info::remote_choked;
    if (m_dispatch.supports_extensions()) p.flags |= peer_info::supports_extensions;
    if (m_outgoing) p.flags |= peer_info::local_connection;
    if (m_encrypted) p.flags |= m_rc4_encrypted ? peer_info::rc4_encrypted : peer_info::plaintext_encrypted;
    // A connection still being opened has not finished its handshake either, so connecting is
    // tested first and the two flags are not set together.
    if (m_connecting)
        p.flags |= peer_info::connecting;
    else if (in_handshake())
        p.flags |= peer_info::handshake;
    if (is_i2p(&m_socket))
    {
        // The hash of the peer's binary destination; zeros when it does not decode.
        std::string const destination = m_peer_info != nullptr ? base64decode_i2p(m_peer_info->dest()) : std::string();
        p.set_i2p_destination(destination.empty() ? sha256_hash()
                                                  : hasher256(std::span<char const>(destination)).final());
    }
    if (is_utp(&m_socket)) p.flags |= peer_info::utp_socket;
    if (is_ssl(m_socket)) p.flags |= peer_info::ssl_socket;
    if (stream_encrypted()) p.flags |= stream_rc4() ? peer_info::rc4_encrypted : peer_info::plaintext_encrypted;
    p.client = m_client_version;
    p.connection_type = peer_info::standard_bittorrent;
}

// Gives a result only while the reader is inside a PIECE message whose header names a real block
// of the torrent. The values come from the peer, so that test has to precede their use.
std::optional<piece_block_progress> bt_peer_connection::downloading_piece_progress() const
{
    peer_request r;
    if (!m_reader.piece_header(r) || !is_block_of_torrent(r)) return std::nullopt;
    piece_block_progress p;
    p.piece_index = r.piece;
    // start is an offset in bytes within the piece: with 16384-byte blocks, 32768 is block 2.
    p.block_index = r.start / block_size();
    // The reader's count includes the message header, so it is taken off: with a 9-byte header,
    // 5009 bytes received mean 5000 bytes of the block.
    p.bytes_downloaded = m_reader.packet_received() - piece_header_size;
    p.full_block_bytes = r.length;
    return p;
}

} // namespace quillon::aux
