// A peer connection's life: construction, connecting, attaching to a torrent, failing, closing
// and destruction, with the gauges and counters each step moves.
#include "quillon/aux/peer_connection.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/choker.hpp"
#include "quillon/aux/connection_timeouts.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/secret_id.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/close_reason.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/extensions.hpp"
#include "quillon/hex.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/socks_error.hpp"

namespace quillon::aux {

namespace {

// Takes a peer connection from its first socket call to its end. An outgoing connection is built
// with a torrent, dials in start and continues in the connect callback; an incoming one has no
// torrent until the info-hash is known and attach_incoming finds one. Failures lead to disconnect,
// which runs its body once, files the error under counters, returns block requests and unhooks the
// connection from torrent or session. State flags double as a record of which gauges were raised:
// whoever lowers a gauge clears its flag, and the destructor gives back what is still flagged.
std::string hex_of(sha1_hash const& h) { return to_hex({h.data(), h.size()}); }

// The IP and TCP headers of one packet.
int ip_header_size(bool ipv6) { return ipv6 ? 60 : 40; }

bool is_error(error_code const& ec, boost::system::errc::errc_t e)
{
    // Compares against a portable condition, so a platform's own socket error code matches its
    // generic meaning.
    return ec == boost::system::errc::make_error_condition(e);
}

// Compares the exact code in the library's own category; a system error with the same number does
// not match.
bool is_own_error(error_code const& ec, errors::error_code_enum e) { return ec == errors::make_error_code(e); }

// The counter a closing error is filed under; the first row that matches wins.
int close_counter(error_code const& ec)
{
    using boost::system::errc::errc_t;
    namespace errc = boost::system::errc;
    struct row
    {
        errc_t condition;
        int counter;
    };
    // Conditions are tried from top to bottom and the first match ends the search, so an error is
    // filed here once.
    static constexpr row rows[] = {
        {errc::connection_reset, counters::connreset_peers},
        {errc::connection_refused, counters::connrefused_peers},
        {errc::connection_aborted, counters::connaborted_peers},
        {errc::not_connected, counters::notconnected_peers},
        {errc::operation_not_permitted, counters::perm_peers},
        {errc::no_buffer_space, counters::buffer_peers},
        {errc::host_unreachable, counters::unreachable_peers},
        {errc::broken_pipe, counters::broken_pipe_peers},
        {errc::address_in_use, counters::addrinuse_peers},
        {errc::permission_denied, counters::no_access_peers},
        {errc::invalid_argument, counters::invalid_arg_peers},
        {errc::operation_canceled, counters::aborted_peers},
    };
    // End of file sits second in the order, after a reset.
    if (is_error(ec, errc::connection_reset)) return counters::connreset_peers;
    // End of file belongs to asio's own category and has no generic condition in the table, hence
    // the separate test.
    if (ec == boost::asio::error::eof) return counters::eof_peers;
    for (row const& r : rows)
        if (is_error(ec, r.condition)) return r.counter;
    for (auto e : {errors::upload_upload_connection, errors::uninteresting_upload_peer, errors::torrent_aborted,
                   errors::self_connection, errors::torrent_paused})
        if (is_own_error(ec, e)) return counters::uninteresting_peers;
    // Minus one means no counter applies; the caller tests for it before using the value as an
    // index.
    return -1;
}

// Counted apart from the classification: time-outs, memory and the connection limit.
int reason_counter(error_code const& ec)
{
    // A time-out can come from the library itself or from the operating system, and both are filed
    // as transport time-outs.
    if (is_own_error(ec, errors::timed_out) || is_error(ec, boost::system::errc::timed_out))
        return counters::transport_timeout_peers;
    for (auto e : {errors::timed_out_inactivity, errors::timed_out_no_request, errors::timed_out_no_interest})
        if (is_own_error(ec, e)) return counters::timeout_peers;
    if (is_own_error(ec, errors::no_memory)) return counters::no_memory_peers;
    if (is_own_error(ec, errors::too_many_connections)) return counters::too_many_peers;
    if (is_own_error(ec, errors::timed_out_no_handshake)) return counters::connect_timeouts;
    return -1;
}

} // namespace

peer_connection::peer_connection(peer_connection_args&& args)
    : peer_connection_hot_members(args.tor, *args.ses, *args.sett),
      m_socket(std::move(args.socket)),
      m_peer_info(args.peerinfo),
      m_counters(*args.stats_counters),
      m_max_out_request_queue(
          std::uint16_t(std::clamp(args.sett->get_int(settings_pack::max_out_request_queue), 0, 65535))),
      m_remote(args.endp),
      m_disk_thread(*args.disk_thread),
      m_ios(*args.ios),
      m_work(boost::asio::make_work_guard(*args.ios)),
      m_connect(clock_type::now()),
      m_our_peer_id(args.our_peer_id)
{
    // Being given a torrent is what makes a connection outgoing. It then starts as connecting,
    // while an accepted socket starts as connected, so one of the two flags holds from the outset.
    std::shared_ptr<torrent> const t = m_torrent.lock();
    m_outgoing = t != nullptr;
    m_connecting = m_outgoing;
    m_connected = !m_outgoing;

    // The gauges for socket types lie side by side, starting at the TCP one, and are picked by the
    // type's index. The destructor lowers the same gauge, so the socket's type must not change in
    // between.
    m_counters.inc_stats_counter(counters::num_tcp_peers + int(socket_type_idx(m_socket)), 1);
    if (m_connected)
        m_counters.inc_stats_counter(counters::num_peers_connected, 1);
    else if (m_connecting)
        m_counters.inc_stats_counter(counters::num_peers_half_open, 1);

    m_channel_state[upload_channel] = bw_idle;
    m_channel_state[download_channel] = bw_idle;

    if (should_log(m_outgoing ? peer_log_alert::outgoing : peer_log_alert::incoming))
    {
        error_code ec;
        tcp_endpoint const local = m_socket.local_endpoint(ec);
        peer_log(m_outgoing ? peer_log_alert::outgoing : peer_log_alert::incoming, peer_log_event::CONNECTION,
                 "ep: %s type: %s seed: %d p: %p local: %s", print_endpoint(m_remote).c_str(),
                 socket_type_name(m_socket), m_peer_info != nullptr && m_peer_info->seed ? 1 : 0,
                 static_cast<void*>(m_peer_info), print_endpoint(local).c_str());
    }
    // Paired with stop_connecting, which lowers the torrent's count and the half-open gauge
    // together.
    if (m_connecting && t) t->inc_num_connecting(m_peer_info);
}

peer_connection::~peer_connection()
{
    // Unlike the gauges below, this one has no flag: it is raised once in the constructor and
    // lowered once here.
    m_counters.inc_stats_counter(counters::num_tcp_peers + int(socket_type_idx(m_socket)), -1);
    if (m_endgame_mode)
    {
        m_endgame_mode = false;
        m_counters.inc_stats_counter(counters::num_peers_end_game, -1);
    }
    if (m_interesting) m_counters.inc_stats_counter(counters::num_peers_down_interested, -1);
    if (m_peer_interested) m_counters.inc_stats_counter(counters::num_peers_up_interested, -1);
    // Disconnecting from a torrent already marks the peer choked and gives these two back. This
    // covers a connection that ends still unchoked, such as one that had no torrent.
    if (!m_choked)
    {
        m_counters.inc_stats_counter(counters::num_peers_up_unchoked_all, -1);
        if (!ignore_unchoke_slots()) m_counters.inc_stats_counter(counters::num_peers_up_unchoked, -1);
    }
    if (!m_peer_choked) m_counters.inc_stats_counter(counters::num_peers_down_unchoked, -1);
    if (m_connected)
    {
        m_counters.inc_stats_counter(counters::num_peers_connected, -1);
        m_connected = false;
    }
    if (!m_download_queue.empty()) m_counters.inc_stats_counter(counters::num_peers_down_requests, -1);
    if (!m_requests.empty()) m_counters.inc_stats_counter(counters::num_peers_up_requests, -1);
    // The torrent may be gone by now; stop_connecting accepts null and then lowers the session
    // gauge alone.
    if (m_connecting) stop_connecting(m_torrent.lock().get());
    m_extensions.clear();
    peer_log_event(peer_log_alert::info, peer_log_event::CONNECTION_CLOSED);
}

peer_class_type_filter::socket_type_t peer_connection::socket_kind() const { return peer_class_kind(m_socket); }

bool peer_connection::uses_ssl_context(ssl::context* ctx)
{
    // A socket without SSL has no native handle and matches no context.
    ssl::connection* const c = ssl_native_handle(m_socket);
    return c != nullptr && ssl::has_context(c, ctx);
}

std::string_view peer_connection::destination() const
{
    auto const* const stream = std::get_if<i2p_stream>(&m_socket.stream());
    if (stream == nullptr) return {};
    return stream->destination();
}

std::string_view peer_connection::local_i2p_endpoint() const
{
    if (!is_i2p(&m_socket)) return {};
    return m_ses.local_i2p_endpoint();
}

void peer_connection::add_stat(std::int64_t downloaded, std::int64_t uploaded)
{
    m_statistics.add_stat(downloaded, uploaded);
}

bool peer_connection::ignore_unchoke_slots() const
{
    // A connection no class governs has no slot to take.
    if (num_classes() == 0 || m_ses.ignore_unchoke_slots_set(*this)) return true;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The connection's own classes were asked first; the torrent's classes can still grant the
    // exemption.
    return t && m_ses.ignore_unchoke_slots_set(t->classes());
}

unchoke_stats peer_connection::unchoke_candidate_stats() const
{
    unchoke_stats s;
    s.priority = get_priority(upload_channel);
    s.uploaded = m_statistics.total_payload_upload();
    s.downloaded = m_statistics.total_payload_download();
    s.uploaded_at_last_round = m_uploaded_at_last_round;
    s.downloaded_at_last_round = m_downloaded_at_last_round;
    s.uploaded_at_last_unchoke = m_uploaded_at_last_unchoke;
    // Stored as milliseconds after m_connect to keep the field small: a value of 5000 means five
    // seconds after that time point.
    s.last_unchoke = m_connect + std::chrono::milliseconds(m_last_unchoke);
    s.choked = m_choked;
    s.num_pieces = m_num_pieces;
    // Without metadata the piece length and torrent size keep their default values.
    if (std::shared_ptr<torrent> const t = m_torrent.lock(); t && t->valid_metadata())
    {
        s.piece_length = t->torrent_file().piece_length();
        s.torrent_size = t->torrent_file().total_size();
    }
    return s;
}

// Remembers the totals at the end of a round, so the next round can take the difference as the
// amount moved since.
void peer_connection::reset_choke_counters()
{
    m_downloaded_at_last_round = m_statistics.total_payload_download();
    m_uploaded_at_last_round = m_statistics.total_payload_upload();
}

time_point peer_connection::last_received() const { return m_connect + std::chrono::milliseconds(m_last_receive); }

std::uint32_t peer_connection::peer_rank() const
{
    // A connection without a peer list entry ranks as 0.
    return m_peer_info != nullptr ? m_peer_info->rank(m_ses.external_address(), m_ses.listen_port()) : 0;
}

std::int32_t peer_connection::now_ms() const noexcept
{
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - m_connect).count();
    // Held at the largest 32-bit value, which is reached after about 24.8 days, so a long-lived
    // connection's clock stops there instead of wrapping to a negative time.
    return std::int32_t(std::min<std::int64_t>(ms, INT_MAX));
}

int peer_connection::timeout() const
{
    return inactivity_timeout_limit(m_settings.get_int(settings_pack::peer_timeout),
                                    m_peer_info != nullptr && m_peer_info->is_i2p);
}

void peer_connection::received_valid_data(piece_index_t index)
{
    for (auto const& ext : m_extensions) ext->on_piece_pass(index);
}

bool peer_connection::received_invalid_data(piece_index_t index, bool)
{
    for (auto const& ext : m_extensions) ext->on_piece_failed(index);
    // The extensions are told, but their reaction does not influence the result.
    return true;
}

std::optional<piece_block_progress> peer_connection::downloading_piece_progress() const
{
    // const_cast: the log line is the only effect, as in every other const query that logs.
    const_cast<peer_connection*>(this)->peer_log(peer_log_alert::info, peer_log_event::PEER_ERROR,
                                                 "downloading_piece_progress() dispatched to the base class!");
    return std::nullopt;
}

peer_connection::send_barrier_result peer_connection::send_barrier(std::span<std::span<char> const>)
{
    return {no_barrier, {}};
}

void peer_connection::add_extension(std::shared_ptr<peer_plugin> ext) { m_extensions.push_back(std::move(ext)); }

bool peer_connection::can_disconnect(error_code const& ec) const
{
    // One extension's refusal is enough to keep the connection; with no extensions the answer is
    // yes.
    return std::all_of(m_extensions.begin(), m_extensions.end(),
                       [&](std::shared_ptr<peer_plugin> const& ext) { return ext->can_disconnect(ec); });
}

void peer_connection::set_holepunch_mode()
{
    m_holepunch_mode = true;
    peer_log(peer_log_alert::info, peer_log_event::HOLEPUNCH_MODE, "[ on ]");
}

void peer_connection::set_fast_reconnect(bool r)
{
    // Needs a peer list entry to act on, and stops once the entry has used two fast reconnects, so
    // that a failing peer falls back to the normal waiting time.
    if (m_peer_info == nullptr || m_peer_info->fast_reconnect_count > 1) return;
    m_fast_reconnect = r;
    // Moves the last connection time back far enough that the reconnect delay counts as served.
    // With a minimum of 60 seconds and a fail count of 3 that is 180: at session time 1000 the
    // entry says 820, and at 100 it says 0. The product is formed in 64 bits so that large
    // settings cannot overflow.
    std::int64_t const back = std::int64_t{m_settings.get_int(settings_pack::min_reconnect_time)}
                              * m_settings.get_int(settings_pack::max_failcount);
    m_peer_info->last_connected = std::uint16_t(std::max<std::int64_t>(0, m_ses.session_time() - back));
    if (m_peer_info->fast_reconnect_count < torrent_peer::max_fast_reconnects) ++m_peer_info->fast_reconnect_count;
}

sha1_hash peer_connection::wire_info_hash() const
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // Without a torrent the result is an all-zero hash.
    if (!t) return {};
    info_hash_t const ih = t->info_hashes();
    // A v2-only torrent has no v1 info-hash to offer.
    if (ih.has_v2() && (!ih.has_v1() || (m_peer_info != nullptr && m_peer_info->pex_flag_0x80)))
        return ih.get(protocol_version::V2);
    // A hybrid torrent uses the v1 hash unless the entry is flagged, which attach_incoming does
    // for a peer that asked by the v2 hash.
    return ih.v1;
}

bool peer_connection::is_upload_only() const { return m_upload_only || m_have_all || is_seed(); }

// Does not test m_connecting itself, so callers must; a second call would lower the half-open
// gauge and the torrent's count twice. A null torrent is allowed.
void peer_connection::stop_connecting(torrent* t)
{
    m_counters.inc_stats_counter(counters::num_peers_half_open, -1);
    if (t != nullptr) t->dec_num_connecting(m_peer_info);
    m_connecting = false;
}

void peer_connection::apply_dscp()
{
    int const dscp = m_settings.get_int(settings_pack::peer_dscp);
    // Zero leaves the system's default marking alone. A failure to set it is logged and the
    // connection goes on.
    if (dscp == 0) return;
    error_code ec;
    set_traffic_class(m_socket, dscp, ec);
    if (ec && should_log(peer_log_alert::outgoing))
        peer_log(peer_log_alert::outgoing, peer_log_event::SET_DSCP, "value: %d e: %s", dscp, ec.message().c_str());
}

void peer_connection::apply_socket_buffer_sizes()
{
    error_code ec;
    // A refusal by the system is logged and otherwise ignored, as the connection works with the
    // default sizes.
    set_socket_buffer_sizes(m_socket, m_settings, ec);
    if (ec && should_log(peer_log_alert::outgoing))
        peer_log(peer_log_alert::outgoing, peer_log_event::SOCKET_BUFFER, "%s %s", print_endpoint(m_remote).c_str(),
                 ec.message().c_str());
}

// Each handler already leaves in one write; Nagle's algorithm would only hold a small message (a
// REQUEST, an INTERESTED) back until the peer's delayed acknowledgement, some 40 ms.
void peer_connection::disable_nagle()
{
    error_code ec;
    // The error is dropped: without the option messages are delayed, not lost.
    m_socket.set_no_delay(true, ec);
}

void peer_connection::start()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();

    // An accepted socket is already connected, so its endpoints can be read at once. An outgoing
    // one is opened and bound further down and learns its local endpoint when the connect
    // completes.
    if (!m_outgoing)
    {
        error_code ec;
        m_socket.non_blocking(true, ec);
        if (ec) return disconnect(ec, operation_t::iocontrol);
        m_remote = m_socket.remote_endpoint(ec);
        if (ec) return disconnect(ec, operation_t::getpeername);
        m_local = m_socket.local_endpoint(ec);
        if (ec) return disconnect(ec, operation_t::getname);
        apply_dscp();
    }

    if (should_log(peer_log_alert::info))
        peer_log(peer_log_alert::info, peer_log_event::SET_PEER_CLASS, "a: %s",
                 print_address(m_remote.address()).c_str());
    // Has to follow the reading of the remote endpoint above, because the classes are chosen by
    // address as well as by socket type.
    m_ses.set_peer_classes(this, m_remote.address(), socket_kind());
    if (should_log(peer_log_alert::info))
    {
        std::string classes;
        for (int i = 0; i < num_classes(); ++i)
        {
            // A class id may no longer have an entry, in which case a blank stands in its place.
            if (auto const* pc = m_ses.peer_classes().at(class_at(i))) classes += pc->label;
            classes += ' ';
        }
        peer_log(peer_log_alert::info, peer_log_event::PEER_CLASS, "%s", classes.c_str());
    }

    // An outgoing connection may already have metadata to work with. An incoming one has no
    // torrent here and is initialised when it attaches.
    if (t && t->valid_metadata()) init();

    if (m_connecting)
    {
        bool const v6 = m_remote.address().is_v6();
        peer_log(peer_log_alert::outgoing, peer_log_event::OPEN, "protocol: %s", v6 ? "IPv6" : "IPv4");
        error_code ec;
        // The socket is opened for the remote address's family, since an IPv4 socket cannot dial
        // an IPv6 address.
        m_socket.open(v6 ? tcp_endpoint::protocol_type::v6() : tcp_endpoint::protocol_type::v4(), ec);
        if (ec) return disconnect(ec, operation_t::sock_open);
        apply_dscp();

        // Binding comes before connecting; otherwise the system would pick the source address and
        // port itself.
        tcp_endpoint const bound = m_ses.bind_outgoing_socket(m_socket, m_remote.address(), ec);
        if (should_log(peer_log_alert::outgoing))
            peer_log(peer_log_alert::outgoing, peer_log_event::BIND, "dst: %s ec: %s", print_endpoint(bound).c_str(),
                     ec.message().c_str());
        if (ec) return disconnect(ec, operation_t::sock_bind);
        // Set before the dial, because TCP settles its window scaling in the first packets and a
        // larger receive buffer set later may not be fully used.
        apply_socket_buffer_sizes();
        disable_nagle();

        if (should_log(peer_log_alert::outgoing))
            peer_log(peer_log_alert::outgoing, peer_log_event::ASYNC_CONNECT, "dst: %s",
                     print_endpoint(m_remote).c_str());
        // The handler holds a shared pointer, which keeps the connection alive until the result
        // arrives, even if it is disconnected meanwhile.
        m_socket.async_connect(m_remote, [self = self()](error_code const& e) { self->connect_completed(e); });
        // Restarts the clock at the dial, leaving the set-up time out. The times kept as
        // millisecond offsets are measured from this point.
        m_connect = clock_type::now();

        // The SYN.
        m_statistics.add(traffic_stats::upload_ip_protocol, ip_header_size(v6));
        if (t && !m_ignore_stats) t->sent_syn(v6);

        if (t && t->alerts().should_post<peer_connect_alert>())
            t->alerts().emplace_alert<peer_connect_alert>(t->alert_origin(), m_remote, m_peer_id,
                                                          socket_type_idx(m_socket), 1);
        if (should_log(peer_log_alert::outgoing))
        {
            tcp_endpoint const local = m_socket.local_endpoint(ec);
            peer_log(peer_log_alert::outgoing, peer_log_event::LOCAL_ENDPOINT, "e: %s", print_endpoint(local).c_str());
        }
    }
    else if (!m_outgoing)
    {
        apply_socket_buffer_sizes();
        disable_nagle();
    }
}

void peer_connection::connect_completed(error_code const& ec)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The dial is over whether it worked or not, so the half-open count is given back before
    // anything can return.
    if (m_connecting) stop_connecting(t.get());
    // The connection may have been closed while the dial was pending. Going on would count it as
    // connected after its clean-up had run.
    if (m_disconnecting) return;
    if (ec) return connect_failed(ec);

    // Flag and gauge change together, so a disconnect from here on lowers what was raised.
    m_connected = true;
    m_counters.inc_stats_counter(counters::num_peers_connected, 1);
    // Starts the silence measurement now, so that the time spent dialling does not count as time
    // without data.
    m_last_receive = now_ms();

    error_code e;
    m_local = m_socket.local_endpoint(e);
    if (e) return disconnect(e, operation_t::getname);

    // When outgoing traffic is tied to chosen interfaces, the address actually used is checked,
    // and a mismatch closes the connection before anything is sent by this method.
    if (!m_settings.get_str(settings_pack::outgoing_interfaces).empty()
        && !m_ses.verify_bound_address(m_local.address(), is_utp(&m_socket), e))
    {
        return disconnect(error_code(boost::system::errc::no_such_device, boost::system::generic_category()),
                          operation_t::connect);
    }

    if (is_utp(&m_socket) && m_peer_info != nullptr)
    {
        m_peer_info->utp_confirmed = true;
        m_peer_info->supports_utp = false;
    }

    // The handshake, one packet each way.
    bool const v6 = m_remote.address().is_v6();
    add_ip_overhead(ip_header_size(v6));
    if (t && !m_ignore_stats) t->received_synack(v6);

    if (should_log(peer_log_alert::outgoing))
        peer_log(peer_log_alert::outgoing, peer_log_event::CONNECTION_ESTABLISHED, "ep: %s",
                 print_endpoint(m_remote).c_str());
    peer_log_event(peer_log_alert::outgoing, peer_log_event::SET_NON_BLOCKING);
    m_socket.non_blocking(true, e);
    if (e) return disconnect(e, operation_t::iocontrol);

    tcp_endpoint const local = m_socket.local_endpoint(e);
    // A TCP dial to a local port can pick that very port as its source and connect to itself; both
    // endpoints are then equal. The disconnect also bans the entry, so it is not dialled again.
    if (!e && local == m_remote && !is_rtc(&m_socket))
        return disconnect(errors::make_error_code(errors::self_connection), operation_t::bittorrent,
                          disconnect_severity::failure);

    for (auto const& ext : m_extensions) ext->on_connected();
    on_connected();
    // The connected callbacks may have closed the connection, in which case no reading or writing
    // must start.
    if (m_disconnecting) return;

    // Block requests asked for during the dial were merely noted. The flag is cleared before
    // sending, so the sending code does not find a request still marked as pending.
    if (m_send_requests_posted)
    {
        m_send_requests_posted = false;
        do_send_block_requests();
    }
    start_receive();
    start_send();
}

void peer_connection::connect_failed(error_code const& ec)
{
    // A uTP dial whose SYN came back to itself: no other transport reaches anyone else there.
    if (is_own_error(ec, errors::self_connection))
        return disconnect(ec, operation_t::bittorrent, disconnect_severity::failure);
    if (should_log(peer_log_alert::info))
        peer_log(peer_log_alert::info, peer_log_event::CONNECTION_FAILED, "%s %s", print_endpoint(m_remote).c_str(),
                 ec.message().c_str());
    if (m_ses.should_log()) m_ses.session_log("CONNECTION FAILED: %s", print_endpoint(m_remote).c_str());
    m_counters.inc_stats_counter(counters::connect_timeouts, 1);

    std::shared_ptr<torrent> const t = m_torrent.lock();
    // The connect callback has normally done this already; the test keeps the count from being
    // lowered twice.
    if (m_connecting) stop_connecting(t.get());

    // A uTP failure says little about TCP, so the entry is switched to TCP and tried again without
    // the usual wait. Hole punching is left out because it has its own handling below.
    if (is_utp(&m_socket) && m_peer_info != nullptr && m_peer_info->supports_utp && !m_holepunch_mode)
    {
        // The next attempt to this peer goes over TCP.
        m_peer_info->supports_utp = false;
        set_fast_reconnect(true);
        disconnect(ec, operation_t::connect);
        // Comes after the disconnect, which detaches this connection from the torrent; the retry
        // skips entries that still have a connection.
        if (t) retry_over_tcp(t);
        return;
    }
    if (m_holepunch_mode) set_fast_reconnect(true);
    // A peer we cannot reach directly may be reached by hole punching, through a peer that told us
    // of it.
    bool const tcp_failed = !is_utp(&m_socket) || !m_settings.get_bool(settings_pack::enable_outgoing_tcp);
    // The rendezvous is requested once the direct routes are used up, and not by an attempt that
    // was itself a hole punch, which would otherwise go round in circles. Without a peer to
    // introduce us, the failure simply stands.
    if (tcp_failed && t && m_peer_info != nullptr && m_peer_info->supports_holepunch && !m_holepunch_mode)
        if (bt_peer_connection* const introducer = find_introducer(*t, m_remote))
            introducer->write_holepunch_msg(holepunch_rendezvous, m_remote, 0);
    disconnect(ec, operation_t::connect, disconnect_severity::failure);
}

void peer_connection::retry_over_tcp(std::shared_ptr<torrent> const& t)
{
    // The entry is found again by its endpoint: by the time the call runs the list may have freed
    // it. Its supports_utp bit is clear now, so the torrent connects over TCP.
    boost::asio::post(m_ios, [weak_torrent = std::weak_ptr<torrent>(t), old = std::weak_ptr<peer_connection>(self()),
                              remote = m_remote] {
        std::shared_ptr<torrent> const tor = weak_torrent.lock();
        // Weak pointers are held so that a queued retry keeps neither object alive. If the
        // torrent, the old connection or the peer list is gone, there is nothing to retry.
        if (!tor || old.expired() || tor->get_peer_list() == nullptr) return;
        for (torrent_peer* entry : *tor->get_peer_list())
        {
            // Another connection may have taken the entry between posting and running; dialling it
            // again would make a second connection to the same peer.
            if (entry->is_i2p || entry->connection != nullptr || entry->ip() != remote) continue;
            tor->connect_to_peer(entry);
            return;
        }
    });
}

void peer_connection::attach_incoming(info_hash_t const& ih)
{
    peer_log(peer_log_alert::info, peer_log_event::ATTACH, "attached to torrent");
    std::shared_ptr<torrent> t = m_ses.find_torrent(ih).lock();
    if (t && t->is_aborted())
    {
        // An aborted torrent is treated as not found, which still gives the session a chance to
        // load one for this hash.
        peer_log(peer_log_alert::info, peer_log_event::ATTACH, "the torrent has been aborted");
        t.reset();
    }
    if (!t)
    {
        t = m_ses.delay_load_torrent(ih.get_best(), this).lock();
        if (t && should_log(peer_log_alert::info))
            peer_log(peer_log_alert::info, peer_log_event::ATTACH,
                     "Delay loaded torrent: %s:", hex_of(ih.get_best()).c_str());
    }
    if (!t)
    {
        if (should_log(peer_log_alert::info))
            peer_log(peer_log_alert::info, peer_log_event::ATTACH,
                     "couldn't find a torrent with the given info_hash: %s torrents:", hex_of(ih.get_best()).c_str());
        // Our own DHT node ids carry a secret mark; a peer asking for one of them is probing us.
        if (verify_secret_id(ih.v1) || (ih.has_v2() && verify_secret_id(ih.get(protocol_version::V2))))
            m_ses.ban_ip(m_remote.address());
        // No torrent has been set at this point, so the disconnect closes the connection through
        // the session.
        return disconnect(errors::make_error_code(errors::invalid_info_hash), operation_t::bittorrent,
                          disconnect_severity::failure);
    }

    if (t->is_paused() && t->is_auto_managed() && m_settings.get_bool(settings_pack::incoming_starts_queued_torrents)
        && !t->is_aborted())
    {
        // A queued torrent is woken by the incoming peer if the setting allows it. The check below
        // reads the state anew, so a torrent that stayed paused still turns the peer away.
        t->resume();
    }
    if (t->is_paused() || t->is_aborted() || t->is_graceful_paused())
    {
        peer_log(peer_log_alert::info, peer_log_event::ATTACH, "rejected connection to paused torrent");
        return disconnect(errors::make_error_code(errors::torrent_paused), operation_t::bittorrent,
                          disconnect_severity::peer_error);
    }
    // Peers from the ordinary network are kept out of an I2P torrent unless mixing is allowed,
    // since mixing would link the two networks.
    if (t->is_i2p() && !is_i2p(&m_socket) && !m_settings.get_bool(settings_pack::allow_i2p_mixed))
    {
        peer_log(peer_log_alert::info, peer_log_event::ATTACH, "rejected regular connection to i2p torrent");
        return disconnect(errors::make_error_code(errors::peer_banned), operation_t::bittorrent,
                          disconnect_severity::peer_error);
    }

    t->attach_peer(self());
    // Attaching may itself decide to close the connection; m_torrent must not be set on one that
    // is already shut down.
    if (m_disconnecting) return;

    m_torrent = t;
    if (t->alerts().should_post<peer_connect_alert>())
        t->alerts().emplace_alert<peer_connect_alert>(t->alert_origin(), alert_endpoint(), m_peer_id,
                                                      socket_type_idx(m_socket), 0);

    info_hash_t const own = t->info_hashes();
    // Notes that the peer asked by the v2 hash, either cut to 20 bytes in the v1 field or in full.
    // wire_info_hash then answers with the same kind.
    if (own.has_v2() && m_peer_info != nullptr
        && (ih.v1 == own.get(protocol_version::V2) || (ih.has_v2() && ih.v2 == own.v2)))
        m_peer_info->pex_flag_0x80 = true;

    if (m_exceeded_limit)
    {
        // Half-open dials count towards the limit too. Room may have appeared since the connection
        // was accepted, in which case it simply stays.
        std::int64_t const in_use =
            m_counters[counters::num_peers_connected] + m_counters[counters::num_peers_half_open];
        if (m_settings.get_int(settings_pack::connections_limit) >= in_use) m_exceeded_limit = false;
    }
    if (m_exceeded_limit)
    {
        error_code const too_many = errors::make_error_code(errors::too_many_connections);
        std::shared_ptr<torrent> const other = m_ses.find_disconnect_candidate_torrent().lock();
        if (!other) return disconnect(too_many, operation_t::bittorrent);
        // Another torrent gives up a peer only if it has more than ours: with 5 here and 20 there
        // its lowest-ranking peer goes, while with 20 on both sides this connection is closed
        // instead. That evens out the torrents without raising the total.
        peer_connection_interface* const lowest =
            t->num_peers() < other->num_peers() ? other->find_lowest_ranking_peer() : nullptr;
        if (lowest == nullptr) return disconnect(too_many, operation_t::bittorrent);
        lowest->disconnect(too_many, operation_t::bittorrent, disconnect_severity::normal);
        m_exceeded_limit = false;
    }

    if (t->valid_metadata()) init();
    m_have_pieces = typed_bitfield<piece_index_t>(m_have_pieces.size(), false);
}

void peer_connection::disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity)
{
    // Closing may be asked for from several places in one call chain. The first request wins, and
    // its error is the one counted and reported.
    if (m_disconnecting) return;

    // Set while the socket is still open, so that the shutdown at the end can pass the reason on.
    m_socket.set_close_reason(std::uint16_t(close_reason_for_error(ec)));
    if (std::uint16_t const reason = m_socket.get_close_reason(); reason != 0)
        peer_log(peer_log_alert::info, peer_log_event::CLOSE_REASON, "%d", int(reason));

    if (should_log(peer_log_alert::info))
    {
        quillon::peer_log_event const event =
            severity == disconnect_severity::normal    ? peer_log_event::CONNECTION_CLOSED
            : severity == disconnect_severity::failure ? peer_log_event::CONNECTION_FAILED
                                                       : peer_log_event::PEER_ERROR;
        peer_log(peer_log_alert::info, event, "op: %d %s", int(op), ec.message().c_str());
        // End of file within 15 seconds, with the handshake done, is logged separately because the
        // peer took our handshake and then left.
        if (ec == boost::asio::error::eof && !in_handshake() && !m_connecting
            && clock_type::now() - m_connect < std::chrono::seconds(15))
            peer_log_event(peer_log_alert::info, peer_log_event::SHORT_LIVED_DISCONNECT);
    }

    // A write in progress still reads from this buffer, so it is left alone until the network has
    // finished with it.
    if (!(m_channel_state[upload_channel] & bw_network)) m_send_buffer.clear();
    if (severity != disconnect_severity::normal) m_failed = true;
    if (m_connected)
    {
        m_counters.inc_stats_counter(counters::num_peers_connected, -1);
        m_connected = false;
    }

    m_counters.inc_stats_counter(counters::disconnected_peers, 1);
    if (severity == disconnect_severity::peer_error) m_counters.inc_stats_counter(counters::error_peers, 1);
    // The two classifications are independent, and an error may raise a counter in one, both or
    // neither.
    if (int const c = close_counter(ec); c >= 0) m_counters.inc_stats_counter(c, 1);
    if (int const c = reason_counter(ec); c >= 0) m_counters.inc_stats_counter(c, 1);

    if (severity != disconnect_severity::normal)
    {
        m_counters.inc_stats_counter(is_utp(&m_socket) ? counters::error_utp_peers : counters::error_tcp_peers, 1);
        m_counters.inc_stats_counter(m_outgoing ? counters::error_outgoing_peers : counters::error_incoming_peers, 1);
        // A failed dial has not negotiated encryption, so it is kept out of the encryption
        // figures.
        if (type() == connection_type::bittorrent && op != operation_t::connect)
        {
            if (stream_encrypted()) m_counters.inc_stats_counter(counters::error_encrypted_peers, 1);
            if (stream_rc4()) m_counters.inc_stats_counter(counters::error_rc4_peers, 1);
        }
    }

    // The torrent or session drops its reference further down. This one keeps the object alive
    // until the shutdown has been started.
    std::shared_ptr<peer_connection> const me = self();
    if (m_channel_state[download_channel] & bw_disk)
    {
        m_counters.inc_stats_counter(counters::num_peers_down_disk, -1);
        m_channel_state[download_channel] &= std::uint8_t(~bw_disk);
    }

    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (is_own_error(ec, errors::self_connection) && m_peer_info != nullptr && t) t->ban_peer(m_peer_info);
    // A disconnect during the dial gives the half-open count back here; the connect callback later
    // finds the flag cleared.
    if (m_connecting) stop_connecting(t.get());

    for (auto const& ext : m_extensions) ext->on_disconnect(ec);

    // With a fixed outgoing port setting, an address in use means the range is too small for the
    // number of connections, which the user is told through an alert.
    if (ec == boost::system::errc::address_in_use && m_settings.get_int(settings_pack::outgoing_port) != 0 && t
        && t->alerts().should_post<performance_alert>())
        t->alerts().emplace_alert<performance_alert>(t->alert_origin(), performance_alert::too_few_outgoing_ports);

    // Set after the extensions have been told and before the connection is taken out of the
    // torrent, so a nested disconnect from there returns at once.
    m_disconnecting = true;

    // An empty error code closes without an alert. A proxy error of lower severity posts both
    // alerts, if both are wanted.
    if (ec)
    {
        alert_manager& alerts = m_ses.alerts();
        torrent_alert_origin const h = t ? t->alert_origin() : torrent_alert_origin();
        if ((severity == disconnect_severity::peer_error || ec.category() == socks_category())
            && alerts.should_post<peer_error_alert>())
            alerts.emplace_alert<peer_error_alert>(h, m_remote, m_peer_id, op, ec);
        if (severity != disconnect_severity::peer_error && alerts.should_post<peer_disconnected_alert>())
            alerts.emplace_alert<peer_disconnected_alert>(h, m_remote, m_peer_id, op, socket_type_idx(m_socket), ec,
                                                          close_reason_for_error(ec));
    }

    if (!t)
    {
        // A connection that never reached a torrent is known to the session alone, so the session
        // removes it.
        m_ses.close_connection(this);
    }
    else
    {
        if (!m_ignore_stats)
        {
            // A block that is partly here is lost with the connection, so its bytes count as
            // waste. With a 16384-byte block, 4000 received bytes are counted, while 0 or a full
            // 16384 are not.
            if (std::optional<piece_block_progress> const p = downloading_piece_progress();
                p && p->bytes_downloaded > 0 && p->bytes_downloaded < p->full_block_bytes)
                t->add_redundant_bytes(p->bytes_downloaded, torrent::waste_reason::piece_closing);
        }
        // Requests go back before the peer is removed, so that the picker can hand those blocks to
        // the peers that remain.
        return_requests_to_picker(*t);
        m_queued_time_critical = 0;
        t->remove_peer(me);
        if (!m_choked)
        {
            // Marked as choked together with the gauges, which stops the destructor from lowering
            // them a second time.
            m_choked = true;
            m_counters.inc_stats_counter(counters::num_peers_up_unchoked_all, -1);
            if (!ignore_unchoke_slots()) m_counters.inc_stats_counter(counters::num_peers_up_unchoked, -1);
        }
    }

    async_shutdown(m_socket, me);
}

void peer_connection::return_requests_to_picker(torrent& t)
{
    if (!t.has_picker())
    {
        // Without a picker there is nobody to return the blocks to, so the queues and the byte
        // count are just emptied.
        m_download_queue.clear();
        m_request_queue.clear();
        m_outstanding_bytes = 0;
        return;
    }
    piece_picker& picker = t.picker();
    while (!m_download_queue.empty())
    {
        // A reference into the queue, valid until the pop at the end of the loop; the block must
        // be used before that.
        requested_block const& qe = m_download_queue.back();
        if (!qe.timed_out && !qe.not_wanted) picker.abort_download(qe.block, m_peer_info);
        // Held at zero, so a count that has already been reduced elsewhere cannot go negative.
        m_outstanding_bytes = std::max(0, m_outstanding_bytes - std::max(0, t.block_to_request(qe.block).length));
        m_download_queue.pop_back();
    }
    // These requests have not been sent, so they leave the outstanding byte count alone.
    while (!m_request_queue.empty())
    {
        requested_block const& qe = m_request_queue.back();
        if (!qe.timed_out && !qe.not_wanted) picker.abort_download(qe.block, m_peer_info);
        m_request_queue.pop_back();
    }
}

void peer_connection::resize_have_bitfield()
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !t->valid_metadata()) return;
    int const n = t->torrent_file().num_pieces();
    // A bitfield that came before the metadata may have set bits past the last piece.
    m_have_pieces.resize(n, m_have_all);
    // Counted afresh, since the resize may have cut off set bits or, for a peer with everything,
    // added new ones.
    m_num_pieces = m_have_pieces.count();
    // With 100 pieces, index 99 stays and 100 goes. Such indices could have been announced before
    // the piece count was known.
    auto const beyond = [n](piece_index_t i) { return static_cast<int>(i) >= n; };
    std::erase_if(m_allowed_fast, beyond);
    std::erase_if(m_suggested_pieces, beyond);
    on_metadata();
}

// True means the connection has been closed, and the caller should do no further work with it.
// Extensions can keep a redundant connection open.
bool peer_connection::disconnect_if_redundant()
{
    // While an interest update is pending, m_interesting may be out of date, and the second test
    // below would judge by the old value.
    if (m_disconnecting || m_interest_update_posted) return false;
    if (!m_settings.get_bool(settings_pack::close_redundant_connections)) return false;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // Without metadata on both sides it is not known what either can offer. Share mode is exempt,
    // as it uploads pieces fetched for that purpose.
    if (!t || !t->valid_metadata() || !m_has_metadata || (t->flags() & torrent_flags::share_mode)) return false;

    if (is_upload_only() && t->is_upload_only()
        && can_disconnect(errors::make_error_code(errors::upload_upload_connection)))
    {
        peer_log(peer_log_alert::info, peer_log_event::UPLOAD_ONLY,
                 "the peer is upload-only and our torrent is also upload-only");
        disconnect(errors::make_error_code(errors::upload_upload_connection), operation_t::bittorrent);
        return true;
    }
    // Lack of interest counts only once the peer's bitfield has arrived and our own files are
    // checked; before that it may just mean that we do not know yet.
    if (is_upload_only() && !m_interesting && m_bitfield_received && t->are_files_checked()
        && can_disconnect(errors::make_error_code(errors::uninteresting_upload_peer)))
    {
        peer_log(peer_log_alert::info, peer_log_event::UPLOAD_ONLY,
                 "the peer is upload-only and we're not interested in it");
        disconnect(errors::make_error_code(errors::uninteresting_upload_peer), operation_t::bittorrent);
        return true;
    }
    return false;
}

void peer_connection::on_exception(std::exception const& e) noexcept
{
    peer_log(peer_log_alert::info, peer_log_event::PEER_ERROR, "ERROR: %s", e.what());
    // The exception has no error code to pass on, so the empty one is used: the close is counted
    // as the peer's error, but disconnect posts no alert.
    disconnect(error_code(), operation_t::unknown, disconnect_severity::peer_error);
}

void peer_connection::on_error(error_code const& ec) noexcept
{
    disconnect(ec, operation_t::unknown, disconnect_severity::peer_error);
}

void peer_connection::disk_completion_failed(std::exception const& e)
{
    // A system error keeps its own code, so it is filed under the right counter. Other exceptions
    // are reported as lack of memory below. Both use normal severity, because a disk failure is
    // not the peer's fault and must not mark the connection as failed.
    if (auto const* failure = dynamic_cast<system_error const*>(&e))
    {
        error_code const ec = failure->code();
        peer_log(peer_log_alert::info, peer_log_event::EXCEPTION, "(%d %s) %s", ec.value(), ec.message().c_str(),
                 e.what());
        disconnect(ec, operation_t::unknown, disconnect_severity::normal);
        return;
    }
    peer_log(peer_log_alert::info, peer_log_event::EXCEPTION, "%s", e.what());
    disconnect(error_code(boost::system::errc::not_enough_memory, boost::system::generic_category()),
               operation_t::sock_write, disconnect_severity::normal);
}

} // namespace quillon::aux
