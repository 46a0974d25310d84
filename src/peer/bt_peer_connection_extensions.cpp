// The extension protocol of a BitTorrent connection: the extension handshake both ways, the
// dispatch of extended messages to the connection's own extensions and to its peer plugins, and the
// upload_only, share_mode, qz_donthave and ut_holepunch messages.
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/endian/conversion.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/extension_messages.hpp"
#include "quillon/aux/ip_voter.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/sanitize.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/ut_pex.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/extensions.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_flags.hpp"

namespace quillon::aux {

namespace {

char const* holepunch_message_name(int type)
{
    static char const* const names[] = {"rendezvous", "connect", "failed"};
    return type >= 0 && type < 3 ? names[type] : "unknown message type";
}

// Error codes count from 1, so code 2 reads names[1], "not connected"; 0 and anything above 4 get
// the fallback text.
char const* holepunch_error_name(std::uint32_t error)
{
    static char const* const names[] = {"no such peer", "not connected", "no support", "no self"};
    return error >= 1 && error <= 4 ? names[error - 1] : "unknown message id";
}

// The length field counts the id byte and the extended id but not its own four bytes: a one-byte
// body gives 3 and a four-byte body gives 6, the numbers on_extended checks on receipt. The body
// itself is up to the caller.
void write_header(char* out, int body_size, std::uint8_t extended_id)
{
    boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(out), std::uint32_t(body_size + 2));
    out[4] = char(bt_message_id::extended);
    out[5] = char(extended_id);
}

} // namespace

// The ids under "m" are ours: the peer puts them in messages to us, and on_extended switches on
// them. What we send carries the ids from the peer's own handshake instead, stored by
// on_extended_handshake.
void bt_peer_connection::write_extensions()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;

    entry handshake;
    entry& m = handshake["m"];
    m["upload_only"] = int(extension_id::upload_only);
    m["ut_holepunch"] = int(extension_id::holepunch);
    m["qz_donthave"] = int(extension_id::dont_have);
    bool const share_mode_supported = m_settings.get_bool(settings_pack::support_share_mode);
    if (share_mode_supported) m["share_mode"] = int(extension_id::share_mode);

    // A peer we connected to sees only the port we came from, so it has to be told where we
    // listen. Port 0 is left out.
    if (m_outgoing)
        if (int const port = m_ses.listen_port(t->is_ssl_torrent(), m_local.address()); port != 0)
            handshake["p"] = port;
    if (!m_settings.get_bool(settings_pack::anonymous_mode))
    {
        std::string const& version = m_settings.get_str(settings_pack::handshake_client_version);
        handshake["v"] = version.empty() ? m_settings.get_str(settings_pack::user_agent) : version;
    }
    // An I2P peer has no IP address to echo. Others get 4 or 16 raw bytes, the two sizes
    // on_extended_handshake accepts.
    if (!is_i2p(&m_socket))
    {
        address const& a = m_remote.address();
        if (a.is_v4())
        {
            auto const bytes = a.to_v4().to_bytes();
            handshake["yourip"] = std::string(bytes.begin(), bytes.end());
        }
        else
        {
            auto const bytes = a.to_v6().to_bytes();
            handshake["yourip"] = std::string(bytes.begin(), bytes.end());
        }
    }
    handshake["reqq"] = m_settings.get_int(settings_pack::max_allowed_in_request_queue);
    // Sent as an age in seconds: last seen at 1000 with the clock at 1060 gives 60. Zero stands
    // for never and goes out as -1, which the receiving side skips.
    std::int64_t const complete = t->last_seen_complete();
    // The time comes from resume data as any 64-bit number: a far past stops at the top.
    handshake["complete_ago"] = complete == 0 ? std::int64_t(-1) : saturating_sub(posix_time_now(), complete);
    bool const share_mode = bool(t->flags() & torrent_flags::share_mode);
    // A peer that reads this may close the connection as redundant, so it is held back while we
    // lack metadata, in share mode and when super seeding.
    if (t->is_upload_only() && !share_mode && t->valid_metadata() && !t->super_seeding()) handshake["upload_only"] = 1;
    if (share_mode_supported && share_mode) handshake["share_mode"] = 1;

    // Plugins run after our own keys are set and before encoding, so whatever they add is part of
    // the message.
    for (auto const& ext : m_extensions) ext->add_handshake(handshake);

    // The body is encoded first because the header needs its size. Extended id 0 marks the
    // handshake, which cannot depend on a negotiated id.
    std::vector<char> body;
    bencode(body, handshake);
    std::array<char, extended_header_size> header;
    write_header(header.data(), int(body.size()), 0);
    append_send(header);
    append_send(body);
    m_counters.inc_stats_counter(counters::num_outgoing_ext_handshake, 1);
    if (should_log(outgoing_message))
        peer_log(outgoing_message, peer_log_event::EXTENDED_HANDSHAKE, "%s", handshake.to_string(true).c_str());
}

// body holds the bytes received so far, starting with the extended id, and body_size is the full
// size, so one message can pass through here several times. The connection's own messages act only
// when complete; plugins are offered partial payloads too.
void bt_peer_connection::on_extended(std::span<char const> body, int body_size)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || body_size < 1)
    {
        disconnect(errors::make_error_code(errors::invalid_extended), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    // The extended id comes first.
    if (body.empty()) return;
    auto const id = std::uint8_t(body[0]);
    std::span<char const> const payload = body.subspan(1);
    bool const complete = int(body.size()) == body_size;
    // The message's length on the wire: the id 20, the extended id and the payload.
    int const length = body_size + 1;

    switch (id)
    {
    case extension_id::handshake:
        if (complete) on_extended_handshake(payload);
        disconnect_if_redundant();
        return;
    case extension_id::upload_only:
    case extension_id::share_mode: {
        if (!complete) return;
        bool const upload_only = id == extension_id::upload_only;
        quillon::peer_log_event const event = upload_only ? peer_log_event::UPLOAD_ONLY : peer_log_event::SHARE_MODE;
        // The id byte, the extended id and one flag byte make 3. The test must stay ahead of
        // payload[0], which an empty payload does not have.
        if (length != 3)
        {
            peer_log(incoming_message, event, "ERROR: unexpected packet size: %d", length);
            return;
        }
        bool const on = payload[0] != 0;
        peer_log(incoming_message, event, "%s", on ? "true" : "false");
        if (upload_only)
            set_upload_only(on);
        else
            set_share_mode(on);
        return;
    }
    case extension_id::holepunch:
        if (!complete) return;
        peer_log_event(incoming_message, peer_log_event::HOLEPUNCH);
        on_holepunch(payload);
        return;
    case extension_id::dont_have:
        if (!complete) return;
        // The id byte, the extended id and a four-byte index make 6, so the load below has its
        // four bytes. Negative indices pass here and are dropped by incoming_dont_have.
        if (length != 6)
        {
            peer_log(incoming_message, peer_log_event::DONT_HAVE, "ERROR: unexpected packet size: %d", length);
            return;
        }
        incoming_dont_have(
            piece_index_t(boost::endian::load_big_s32(reinterpret_cast<unsigned char const*>(payload.data()))));
        return;
    default: break;
    }

    if (complete) peer_log(incoming_message, peer_log_event::EXTENSION_MESSAGE, "msg: %d size: %d", int(id), length);
    // A plugin sees its message grow: it may take it before the last bytes came.
    for (std::size_t i = 0; i < m_extensions.size(); ++i)
    {
        // Keep the plugin alive: claiming a message may close the connection and clear the list.
        std::shared_ptr<peer_plugin> const ext = m_extensions[i];
        // The first argument is the full payload length without the extended id; a plugin compares
        // it with payload.size() to see whether more is to come. The first to return true ends the
        // search. If none does, the connection closes, even on a partial message.
        if (ext->on_extended(body_size - 1, id, payload)) return;
    }
    disconnect(errors::make_error_code(errors::invalid_message), operation_t::bittorrent,
               disconnect_severity::peer_error);
}

void bt_peer_connection::on_extended_handshake(std::span<char const> payload)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;

    error_code ec;
    int pos = 0;
    bdecode_node const root = bdecode(payload, ec, &pos, 100, 2000000);
    if (ec || root.type() != bdecode_node::dict_t)
    {
        // A bad dictionary costs the peer its extensions, not the connection.
        peer_log(info, peer_log_event::EXTENSION_MESSAGE, "invalid extended handshake. pos: %d %s", pos,
                 ec ? ec.message().c_str() : "not a dictionary");
        return;
    }
    if (should_log(incoming_message))
        peer_log(incoming_message, peer_log_event::EXTENDED_HANDSHAKE, "%s", print_entry(root, true).c_str());

    for (std::size_t i = 0; i < m_extensions.size() && !m_disconnecting;)
    {
        std::shared_ptr<peer_plugin> const ext = m_extensions[i];
        // A plugin that returns false is removed for this connection. The index moves on only when
        // it stays: after erasing entry 1 of 3, the former entry 2 sits at index 1.
        if (ext->on_extension_handshake(root))
            ++i;
        else
            m_extensions.erase(m_extensions.begin() + std::ptrdiff_t(i));
    }
    if (m_disconnecting) return;

    // A missing name gives id 0, which write_upload_only, write_dont_have and on_holepunch treat
    // as not supported. So does 256, whose low byte is 0. A later handshake can switch a message
    // off this way, while one without "m" changes no id.
    if (bdecode_node const m = root.dict_find_dict("m"))
    {
        // Ids are one byte on the wire; a larger number keeps its low byte.
        m_upload_only_id = std::uint8_t(m.dict_find_int_value("upload_only", 0));
        m_holepunch_id = std::uint8_t(m.dict_find_int_value("ut_holepunch", 0));
        m_dont_have_id = std::uint8_t(m.dict_find_int_value("qz_donthave", 0));
    }

    // The range is tested on the 64-bit value, before the cast: 4294967376 is ignored here, where
    // its low 32 bits alone would read as port 80.
    if (std::int64_t const port = root.dict_find_int_value("p", 0); port > 0 && port <= 65535 && m_peer_info != nullptr)
    {
        t->set_peer_listen_port(int(port), m_peer_info, incoming_source);
        m_received_listen_port = true;
        if (m_disconnecting) return;
    }

    if (bdecode_node const ago = root.dict_find_int("complete_ago"); ago && ago.int_value() >= 0)
        m_last_seen_complete = posix_time_now() - ago.int_value();

    if (std::string client(root.dict_find_string_value("v")); !client.empty())
    {
        verify_encoding(client);
        m_client_version = std::move(client);
    }

    // Capped before narrowing to int, so 5000000000 becomes 65535. Zero and negative values leave
    // the present limit alone.
    if (std::int64_t const reqq = root.dict_find_int_value("reqq", 0); reqq > 0)
        set_max_out_request_queue(int(std::min<std::int64_t>(reqq, 65535)));

    // The rest runs also when the peer's upload-only state closes us as redundant: its address
    // vote and the handshake's count still hold.
    if (root.dict_find_int_value("upload_only", 0) != 0) set_upload_only(true);
    if (m_settings.get_bool(settings_pack::support_share_mode) && root.dict_find_int_value("share_mode", 0) != 0)
        set_share_mode(true);

    // Other lengths cast no vote. An IPv4-mapped IPv6 address is unwrapped so that both spellings
    // count as the same address.
    std::string_view const yourip = root.dict_find_string_value("yourip");
    address external;
    if (yourip.size() == 4)
    {
        address_v4::bytes_type b;
        std::memcpy(b.data(), yourip.data(), 4);
        external = address_v4(b);
    }
    else if (yourip.size() == 16)
    {
        address_v6::bytes_type b;
        std::memcpy(b.data(), yourip.data(), 16);
        address_v6 const v6(b);
        external = v6.is_v4_mapped() ? address(make_address_v4(boost::asio::ip::v4_mapped, v6)) : address(v6);
    }
    if (yourip.size() == 4 || yourip.size() == 16)
        m_ses.set_external_address(m_local, external, ip_source::peer, m_remote.address());

    // Neither side has anything left to fetch from the other. Share mode is exempt, and
    // can_disconnect is asked last and can still keep the connection.
    if (t->is_finished() && is_upload_only() && m_settings.get_bool(settings_pack::close_redundant_connections)
        && !(t->flags() & torrent_flags::share_mode)
        && can_disconnect(errors::make_error_code(errors::upload_upload_connection)))
        disconnect(errors::make_error_code(errors::upload_upload_connection), operation_t::bittorrent,
                   disconnect_severity::normal);
    m_counters.inc_stats_counter(counters::num_incoming_ext_handshake, 1);
}

// Used by both the handshake and the upload_only message. The torrent learns the new state before
// the redundancy check, because that check may close the connection.
void bt_peer_connection::set_upload_only(bool upload_only)
{
    m_upload_only = upload_only;
    if (m_peer_info != nullptr)
        if (std::shared_ptr<torrent> const t = m_torrent.lock()) t->set_upload_only(m_peer_info, upload_only);
    disconnect_if_redundant();
}

void bt_peer_connection::set_share_mode(bool share_mode)
{
    if (is_seed()) return;
    m_share_mode = share_mode;
}

// An index outside the torrent is only logged, but a valid one that the peer's bitfield does not
// cover closes the connection. Without metadata the bound is the bitfield's own size, so as long
// as that is 0 every index is logged and dropped.
void bt_peer_connection::incoming_dont_have(piece_index_t piece)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    int const n = t->valid_metadata() ? t->torrent_file().num_pieces() : m_have_pieces.size();
    if (piece < piece_index_t(0) || static_cast<int>(piece) >= n)
    {
        peer_log(peer_log_alert::incoming, peer_log_event::DONT_HAVE, "invalid piece: %d", static_cast<int>(piece));
        return;
    }
    if (plugin_took([piece](peer_plugin& p) { return p.on_dont_have(piece); }) || m_disconnecting) return;
    peer_log(incoming_message, peer_log_event::DONT_HAVE, "piece: %d", static_cast<int>(piece));
    if (m_have_pieces.empty() || piece >= m_have_pieces.end_index())
    {
        disconnect(errors::make_error_code(errors::invalid_dont_have), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    // Going on for a piece the peer was not known to have would lower m_num_pieces and the
    // picker's availability without a matching earlier increase.
    if (!m_have_pieces[piece])
    {
        peer_log(peer_log_alert::incoming, peer_log_event::DONT_HAVE, "got redundant DONT_HAVE message for index: %d",
                 static_cast<int>(piece));
        return;
    }
    // Read before the bit is cleared, since afterwards the peer no longer counts as a seed and the
    // torrent would not hear of the change.
    bool const was_seed = is_seed();
    m_have_pieces.clear_bit(piece);
    --m_num_pieces;
    m_have_all = false;
    if (!t->valid_metadata()) return;
    if (t->has_picker()) t->picker().remove_availability(piece);
    if (was_seed) t->set_seed(m_peer_info, false);
}

// Goes out only if the peer gave an id for it and we close redundant connections. With id 3 and
// enabled true the bytes are 0 0 0 3 20 3 1.
void bt_peer_connection::write_upload_only(bool enabled)
{
    if (m_upload_only_id == 0 || !m_settings.get_bool(settings_pack::close_redundant_connections)) return;
    std::array<char, extended_header_size + 1> m;
    write_header(m.data(), 1, m_upload_only_id);
    m[extended_header_size] = enabled ? 1 : 0;
    append_send(m);
    m_counters.inc_stats_counter(counters::num_outgoing_extended, 1);
}

// The index travels big-endian, so piece 258 is sent as 0 0 1 2. Together with the two id bytes
// this makes the length of 6 that on_extended expects.
void bt_peer_connection::write_dont_have(piece_index_t index)
{
    if (in_handshake() || !m_dispatch.supports_extensions() || m_dont_have_id == 0) return;
    std::array<char, extended_header_size + 4> m;
    write_header(m.data(), 4, m_dont_have_id);
    boost::endian::store_big_s32(reinterpret_cast<unsigned char*>(m.data() + extended_header_size),
                                 static_cast<std::int32_t>(index));
    append_send(m);
    m_counters.inc_stats_counter(counters::num_outgoing_extended, 1);
}

// We act as the go-between for a rendezvous and as one of the two ends for a connect. A peer that
// gave no id could not be answered, so its messages are dropped unparsed.
void bt_peer_connection::on_holepunch(std::span<char const> payload)
{
    if (m_holepunch_id == 0) return;
    std::optional<holepunch_message> const message = parse_holepunch_message(payload);
    if (!message) return;
    int const type = message->type;
    if (message->address_type > 1)
    {
        peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg: %s from %s to: unknown address type",
                 holepunch_message_name(type), print_address(m_remote.address()).c_str());
        return;
    }
    tcp_endpoint const& ep = message->endpoint;
    if (type > 2)
    {
        peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg: unknown message type (%d) to: %s", type,
                 print_address(ep.address()).c_str());
        return;
    }
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;

    switch (type)
    {
    case holepunch_rendezvous: {
        peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg: rendezvous to: %s", print_endpoint(ep).c_str());
        bt_peer_connection* other = nullptr;
        for (peer_connection_interface* c : t->connections())
            if (c->remote() == ep && !c->is_disconnecting())
            {
                other = dynamic_cast<bt_peer_connection*>(c);
                break;
            }
        // A peer asking for itself passes the support test, because its own id was found nonzero
        // on entry, and so gets the no_self answer. A target that is no BitTorrent connection
        // counts as not connected.
        if (other == nullptr)
            write_holepunch_msg(holepunch_failed, ep, holepunch_not_connected);
        else if (other->m_holepunch_id == 0)
            write_holepunch_msg(holepunch_failed, ep, holepunch_no_support);
        else if (other == this)
            write_holepunch_msg(holepunch_failed, ep, holepunch_no_self);
        else if (is_local(m_remote.address()) != is_local(ep.address()))
            peer_log(incoming_message, peer_log_event::HOLEPUNCH,
                     "msg:rendezvous to: %s ERROR: bridging local and non-local peer", print_endpoint(ep).c_str());
        else
        {
            // Both ends are told to connect to each other: the asker gets the target's endpoint
            // and the target gets the asker's. The second call runs on the other connection, so it
            // uses the id which that peer announced.
            write_holepunch_msg(holepunch_connect, ep, 0);
            other->write_holepunch_msg(holepunch_connect, m_remote, 0);
        }
        return;
    }
    case holepunch_connect: {
        std::string const where = print_endpoint(ep);
        // Keeps a peer outside the local network from directing us to an address inside it. A
        // local peer may name local addresses.
        if (is_local(ep.address()) && !is_local(m_remote.address()))
        {
            peer_log(incoming_message, peer_log_event::HOLEPUNCH,
                     "msg:connect to: %s ERROR: rejected local address from non-local peer", where.c_str());
            return;
        }
        torrent_peer* const entry = t->add_peer(ep, peer_info::pex, {});
        if (entry == nullptr || entry->connection != nullptr)
        {
            peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg:connect to: %s ERROR: failed to add peer",
                     where.c_str());
            return;
        }
        if (entry->banned)
        {
            peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg:connect to: %s ERROR: peer banned",
                     where.c_str());
            return;
        }
        entry->supports_utp = true;
        t->connect_to_peer(entry);
        t->update_want_peers();
        // The connect call may leave no connection behind. The cast then gives null and the mode
        // is not set.
        if (auto* c = dynamic_cast<peer_connection*>(entry->connection)) c->set_holepunch_mode();
        peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg:connect to: %s", where.c_str());
        return;
    }
    default:
        if (message->error)
            peer_log(incoming_message, peer_log_event::HOLEPUNCH, "msg:failed ERROR: %u msg: %s", *message->error,
                     holepunch_error_name(*message->error));
        return;
    }
}

// Looks for a peer that can arrange a hole punch to ep: it told us of ep through peer exchange and
// accepts holepunch messages. The first match in connection order is returned, or null if there is
// none.
bt_peer_connection* find_introducer(torrent const& t, tcp_endpoint const& ep)
{
    for (peer_connection_interface* c : t.connections())
    {
        auto* const bt = dynamic_cast<bt_peer_connection*>(c);
        if (bt == nullptr || bt->is_disconnecting() || bt->holepunch_id() == 0) continue;
        if (std::shared_ptr<ut_pex_peer_store> const store = bt->pex_peer_store().lock();
            store && store->was_introduced_by(ep))
            return bt;
    }
    return nullptr;
}

// The buffer fits the longest case, a failure for an IPv6 endpoint: 2 + 16 + 2 + 4 = 24 body
// bytes. A connect for IPv4 needs 2 + 4 + 2 = 8. Callers must have checked that m_holepunch_id is
// not 0.
void bt_peer_connection::write_holepunch_msg(int type, tcp_endpoint const& ep, std::uint32_t error)
{
    std::array<char, extended_header_size + 2 + 16 + 2 + 4> m;
    unsigned char* p = reinterpret_cast<unsigned char*>(m.data()) + extended_header_size;
    unsigned char* const start = p;
    *p++ = std::uint8_t(type);
    if (ep.address().is_v4())
    {
        *p++ = 0;
        auto const b = ep.address().to_v4().to_bytes();
        p = std::copy(b.begin(), b.end(), p);
    }
    else
    {
        *p++ = 1;
        auto const b = ep.address().to_v6().to_bytes();
        p = std::copy(b.begin(), b.end(), p);
    }
    boost::endian::store_big_u16(p, ep.port());
    p += 2;
    if (type == holepunch_failed)
    {
        boost::endian::store_big_u32(p, error);
        p += 4;
    }
    // The body size depends on address family and type, so the header is filled in last and only
    // the used part of the buffer is queued.
    int const body = int(p - start);
    write_header(m.data(), body, m_holepunch_id);
    append_send({m.data(), std::size_t(extended_header_size + body)});
    m_counters.inc_stats_counter(counters::num_outgoing_extended, 1);
    if (should_log(outgoing_message))
        peer_log(outgoing_message, peer_log_event::HOLEPUNCH, "msg: %s to: %s ERROR: %s", holepunch_message_name(type),
                 print_endpoint(ep).c_str(), error == 0 ? "" : holepunch_error_name(error));
}

// Both spans form one payload: a 40-byte dictionary with 100 bytes of data gives a length field of
// 142. The pieces are queued separately, so nothing else may be queued between them. peer_id has
// to be the id the peer announced, which is not tested here.
void bt_peer_connection::send_extended(std::uint8_t peer_id, std::span<char const> header_dict,
                                       std::span<char const> data)
{
    std::array<char, extended_header_size> header;
    write_header(header.data(), int(header_dict.size() + data.size()), peer_id);
    append_send(header);
    append_send(header_dict);
    if (!data.empty()) append_send(data);
    m_counters.inc_stats_counter(counters::num_outgoing_extended, 1);
}

} // namespace quillon::aux
