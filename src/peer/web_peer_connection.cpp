// The web seed connection: its start and connect, the pieces it offers, what it receives and
// sends, and how it closes, redirects or gives its web seed up.
#include "quillon/aux/web_peer_connection.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/web_seed.hpp"
#include "quillon/aux/web_seed_files.hpp"
#include "quillon/escape_string.hpp"
#include "quillon/parse_url.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Takes a strong reference only for the duration of the call; an expired torrent gives a null
// pointer.
std::shared_ptr<torrent_info const> metadata_of(std::weak_ptr<torrent> const& t)
{
    std::shared_ptr<torrent> const owner = t.lock();
    return owner ? owner->torrent_file_copy() : nullptr;
}

bool uses_v2_piece_sizes(std::weak_ptr<torrent> const& t)
{
    std::shared_ptr<torrent> const owner = t.lock();
    return owner && owner->uses_v2_piece_sizes();
}

// Sizes the receive buffer by one block: a piece length of 4096 gives 4096, one of 1048576 gives
// 16384, and a zero or negative length falls back to 16384.
int block_size_of(torrent_info const& ti)
{
    int const piece_length = ti.piece_length();
    return piece_length <= 0 ? 16384 : std::clamp(piece_length, 1, 16384);
}

// The first and last piece a file touches; last < first for an empty file.
std::pair<int, int> pieces_of_file(file_storage const& files, file_index_t file)
{
    std::int64_t const first_byte = files.file_offset(file);
    std::int64_t const size = files.file_size(file);
    int const piece_length = files.piece_length();
    if (size <= 0 || piece_length <= 0) return {0, -1};
    // The last piece is taken from the file's last byte, hence the - 1. With a piece length of
    // 16384, a file at offset 40000 of size 30000 ends at byte 69999 and touches pieces 2 to 4.
    // The {0, -1} returned above makes the callers' loops run zero times.
    return {int(first_byte / piece_length), int((first_byte + size - 1) / piece_length)};
}

} // namespace

// The base class is built first, so m_torrent and m_settings are already set when m_protocol's
// arguments are computed. m_protocol keeps this object as its sink, but its constructor makes no
// call on it, so no callback reaches a half-built connection.
web_peer_connection::web_peer_connection(peer_connection_args&& args, web_seed_t& seed)
    : bt_peer_connection(std::move(args)),
      m_protocol(static_cast<web_seed_sink&>(*this), seed, metadata_of(m_torrent), uses_v2_piece_sizes(m_torrent),
                 m_settings)
{
    report_web_seed_downloads(m_settings.get_bool(settings_pack::report_web_seed_downloads));
    // The protocol clamps this count to 65535, so the narrowing cast loses nothing.
    m_prefer_contiguous_blocks = static_cast<std::uint16_t>(m_protocol.prefer_contiguous_blocks());
    m_request_large_blocks = true;
    peer_log(info, peer_log_event::WEB_SEED, "web_peer_connection %s", m_protocol.url().c_str());
}

std::shared_ptr<web_peer_connection> web_peer_connection::self_web()
{
    return std::static_pointer_cast<web_peer_connection>(shared_from_this());
}

void web_peer_connection::start()
{
    m_upload_only = true;
    peer_connection::start();
    // The base start() may already have closed the connection, in which case there is nothing left
    // to judge redundant.
    if (!m_disconnecting) disconnect_if_redundant();
}

int web_peer_connection::timeout() const { return m_settings.get_int(settings_pack::urlseed_timeout); }

// An HTTP exchange carries no peer id, so one static default hash serves every web connection and
// the returned reference stays valid.
sha1_hash const& web_peer_connection::our_pid() const
{
    static sha1_hash const none;
    return none;
}

// Stands in for the handshake a real peer would send: it makes up an id, reports which pieces the
// server has, unchokes, and only then starts to receive. The incoming_* calls run the ordinary
// peer logic, which may close the connection, so m_disconnecting is checked again after them.
void web_peer_connection::on_connected()
{
    if (m_disconnecting) return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t)
    {
        disconnect(errors::make_error_code(errors::torrent_removed), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    // The server has no peer id of its own, so a random one is made up for this connection.
    sha1_hash id;
    random_bytes({id.data(), sha1_hash::size()});
    set_pid(id);

    web_seed_t* const seed = m_protocol.seed();
    // An empty have_files means that nothing is known to be absent, so the server counts as having
    // everything. This differs from a filled list with no bit set, which announce_pieces() reports
    // as having nothing.
    if (seed == nullptr || seed->have_files.empty())
        incoming_have_all();
    else
        announce_pieces(*t, *seed);
    if (m_disconnecting) return;
    // A piece index of -1 marks that no partial block was saved. Otherwise the piece is suggested
    // so that its block is likely to be asked for again and the saved bytes can be used by
    // write_request().
    if (seed != nullptr && seed->restart_request.piece != piece_index_t(-1))
        incoming_suggest(seed->restart_request.piece);

    // A web seed never chokes: it answers whatever it is asked.
    incoming_unchoke();
    if (m_disconnecting) return;
    // Leaves 1024 bytes beyond one block for response headers: 17408 bytes for the usual
    // 16384-byte block.
    m_recv_buffer.reset(block_size_of(t->torrent_file()) + 1024);
    start_receive();
}

// Turns the list of files the server has into a list of pieces. All pieces start as present, and
// each one touched by an absent file is cleared, so a piece shared by a present and an absent file
// is not offered.
void web_peer_connection::announce_pieces(torrent& t, web_seed_t& seed)
{
    if (seed.have_files.count() == 0)
    {
        incoming_have_none();
        seed.interesting = false;
        peer_log(info, peer_log_event::WEB_SEED, "have no files, not interesting. %s", url().c_str());
        return;
    }
    file_storage const& files = t.torrent_file().files();
    typed_bitfield<piece_index_t> pieces;
    pieces.resize(t.torrent_file().num_pieces(), true);
    for (file_index_t f{0}; f < files.end_file(); ++f)
    {
        // Files beyond the end of have_files count as absent. Pad files never clear a piece,
        // because their bytes are not fetched from the server.
        if ((f < seed.have_files.end_index() && seed.have_files[f]) || files.pad_file_at(f)) continue;
        auto const [first, last] = pieces_of_file(files, f);
        for (int p = first; p <= last; ++p) pieces.clear_bit(piece_index_t(p));
    }
    t.set_seed(m_peer_info, false);
    // The server may have some files and still no complete piece, for example when each of its
    // files shares its pieces with absent neighbours.
    if (pieces.count() == 0)
    {
        incoming_have_none();
        seed.interesting = false;
        peer_log(info, peer_log_event::WEB_SEED, "have no pieces, not interesting. %s", url().c_str());
        return;
    }
    incoming_bitfield(pieces);
}

void web_peer_connection::write_request(peer_request const& r) { m_protocol.write_request(r); }

void web_peer_connection::send_request(std::string const& text) { append_send(text); }

void web_peer_connection::post_padfiles()
{
    // Posting lets write_request() return before the pad bytes are delivered. The captured shared
    // pointer keeps the connection alive until the handler runs, and the state is checked then
    // because the connection may have closed or the torrent gone in the meantime.
    boost::asio::post(m_ios, [self = self_web()] {
        if (!self->m_disconnecting && !self->m_torrent.expired()) self->m_protocol.deliver_padfiles();
    });
}

// Hands the whole buffered data to the protocol, which returns how many bytes it is done with. On
// the early exits the protocol never sees the bytes, so they are counted here as protocol overhead
// and not as payload.
void web_peer_connection::on_receive(error_code const& error, std::size_t bytes_transferred)
{
    int const n = int(bytes_transferred);
    if (error)
    {
        peer_connection::received_bytes(0, n);
        peer_log(info, peer_log_event::PEER_ERROR, "web_peer_connection error: %s", error.message().c_str());
        return;
    }
    if (m_disconnecting) return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t)
    {
        // The torrent is gone: what arrived is no payload of anything.
        peer_connection::received_bytes(0, n);
        disconnect(errors::make_error_code(errors::torrent_removed), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    int const consumed = m_protocol.on_receive(m_recv_buffer.get());
    if (m_disconnecting) return;
    // The protocol may have closed the connection during its callbacks, hence the check before
    // this. Only the consumed front is dropped; an incomplete remainder stays for the next read,
    // with room for a block plus 5000 bytes, 21384 in the usual case.
    m_recv_buffer.cut(consumed, block_size_of(t->torrent_file()) + 5000);
}

void web_peer_connection::on_sent(error_code const& error, std::size_t bytes_transferred)
{
    // Requests carry no torrent payload, so all sent bytes count as protocol.
    if (!error) sent_bytes(0, int(bytes_transferred));
}

peer_connection::send_barrier_result web_peer_connection::send_barrier(std::span<std::span<char> const> buffers)
{
    return peer_connection::send_barrier(buffers);
}

// This and the similar overrides below pass the protocol's sink calls on to the peer logic. The
// base class must be named in the call, since an unqualified one would come straight back here.
void web_peer_connection::received_bytes(int payload, int protocol)
{
    peer_connection::received_bytes(payload, protocol);
}

void web_peer_connection::incoming_piece_fragment(int bytes) { bt_peer_connection::incoming_piece_fragment(bytes); }

void web_peer_connection::incoming_piece(peer_request const& r, char const* data)
{
    bt_peer_connection::incoming_piece(r, data);
}

void web_peer_connection::incoming_choke() { bt_peer_connection::incoming_choke(); }

bool web_peer_connection::should_log(peer_log_alert::direction_t direction) const
{
    return peer_connection::should_log(direction);
}

void web_peer_connection::peer_log_v(peer_log_alert::direction_t direction, quillon::peer_log_event event,
                                     char const* format, va_list args)
{
    peer_connection::peer_log_v(direction, event, format, args);
}

// Gives the web seed up. The entry pointer is read first because disconnect() makes the protocol
// forget it, and an ephemeral entry is removed only after disconnect() has finished using it.
void web_peer_connection::disable(error_code const& ec)
{
    web_seed_t* const seed = m_protocol.seed();
    if (seed != nullptr) seed->disabled = true;
    disconnect(ec, operation_t::bittorrent, disconnect_severity::peer_error);
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (seed != nullptr && t && seed->ephemeral) t->remove_web_seed_conn(seed);
    // Needed when disconnect() returned early because the connection was already closing: the
    // protocol must not keep a pointer to an entry that may just have been removed.
    m_protocol.forget_seed();
}

void web_peer_connection::http_error(int status, std::string const& message, std::optional<int> retry_after)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t)
    {
        disconnect(errors::make_error_code(errors::torrent_removed), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    // Must come before disconnect(), which clears the entry's link to this connection. The later
    // retry time wins there, so a long wait set here is not shortened.
    t->retry_web_seed(this, retry_after);
    if (m_ses.alerts().should_post<url_seed_alert>())
        m_ses.alerts().emplace_alert<url_seed_alert>(t->alert_origin(), url(), std::to_string(status) + " " + message);
    disconnect(error_code(status, http_category()), operation_t::bittorrent, disconnect_severity::failure);
}

// Adds the redirect target as a new web seed entry and closes this connection. For a single-file
// URL the whole entry moves; otherwise only the file being answered moves, and this entry stays in
// use for its other files.
void web_peer_connection::redirect(std::string const& location_header)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    web_seed_t* const seed = m_protocol.seed();
    if (!t || seed == nullptr)
    {
        disconnect(errors::make_error_code(errors::torrent_removed), operation_t::bittorrent,
                   disconnect_severity::normal);
        return;
    }
    web_seed_flag_t flags = web_seed_flags::ephemeral;
    // When the current server has a global address, the new entry is also flagged no_local_ips; a
    // redirect from a server on the local network keeps its freedom to point to another local one.
    if (m_settings.get_bool(settings_pack::ssrf_mitigation) && is_global(m_remote.address()))
        flags |= web_seed_flags::no_local_ips;
    std::string const location = escape_url_path_if_needed(resolve_relative_url(url(), location_header));
    peer_log(info, peer_log_event::LOCATION, "%s", location.c_str());
    // Credentials follow a redirect only to the same origin.
    std::string const auth = same_origin(url(), location) ? seed->auth : std::string();
    int const num_files = t->torrent_file().orig_files().num_files();

    if (m_protocol.single_file_url())
    {
        t->add_web_seed(location, auth, seed->extra_headers, flags);
        // Filling the list with cleared bits marks this entry as having no files, so a later
        // connection to it would report have-none instead of taking an empty list for everything.
        seed->have_files.resize(num_files, false);
        disconnect(errors::make_error_code(errors::redirecting), operation_t::bittorrent, disconnect_severity::normal);
        m_protocol.forget_seed();
        return;
    }
    // Without an outstanding file request there is no telling which file the redirect is about.
    if (m_protocol.file_requests().empty())
    {
        disconnect(errors::make_error_code(errors::http_parse_error), operation_t::bittorrent,
                   disconnect_severity::peer_error);
        return;
    }
    // HTTP answers come in the order of the requests, so the redirect belongs to the front entry.
    file_index_t const file = m_protocol.file_requests().front().file;
    error_code ec;
    auto [base, path] = url_base_and_path(location, ec);
    if (ec)
    {
        disconnect(errors::make_error_code(errors::missing_location), operation_t::bittorrent,
                   disconnect_severity::failure);
        return;
    }
    web_seed_t* const target = t->add_web_seed(base, auth, seed->extra_headers, flags);
    // The list is given its full size at once, because an empty one would be read as having all
    // files. Only the redirected file is then marked as present.
    target->have_files.resize(num_files, false);
    // append path lookups in write_request() use this instead of the name from the file list, so
    // the target may store the file under any path.
    target->redirects[file] = path;
    if (!target->have_files[file])
    {
        target->have_files.set_bit(file);
        // The target may already be connected and past on_connected(), so its live connection is
        // told directly. The cast gives null when there is no connection.
        if (auto* const other = dynamic_cast<web_peer_connection*>(target->peer_info.connection))
            other->have_file(file);
        target->interesting = true;
    }
    // The redirect can lead back to the same entry, and then the file must stay available in it.
    if (target != seed && drop_web_seed_file(*seed, t->torrent_file(), file))
        peer_log(info, peer_log_event::MISSING_FILE, "redirection | file: %d", static_cast<int>(file));
    disconnect(errors::make_error_code(errors::redirecting), operation_t::bittorrent, disconnect_severity::normal);
}

void web_peer_connection::have_file(file_index_t file)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || m_disconnecting) return;
    auto const [first, last] = pieces_of_file(t->torrent_file().files(), file);
    // The flag is tested on each round because announcing a piece can close the connection.
    for (int p = first; p <= last && !m_disconnecting; ++p) incoming_have(piece_index_t(p));
}

// Widens one failed piece to the whole file it lies in. With several peers involved the blame is
// unclear, and with a single file there is nothing to narrow down, so both cases go to the base
// class alone.
bool web_peer_connection::received_invalid_data(piece_index_t index, bool single_peer)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!single_peer || !t || t->torrent_file().num_files() == 1)
        return peer_connection::received_invalid_data(index, single_peer);
    file_storage const& files = t->torrent_file().files();
    if (std::optional<file_index_t> const file = file_holding_piece(files, index))
    {
        // The server holds another version of this file: none of its pieces can be had here, on
        // this connection or a later one.
        if (web_seed_t* const seed = m_protocol.seed()) drop_web_seed_file(*seed, t->torrent_file(), *file);
        auto const [first, last] = pieces_of_file(files, *file);
        for (int p = first; p <= last && !m_disconnecting; ++p) incoming_dont_have(piece_index_t(p));
    }
    else
        incoming_dont_have(index);
    peer_connection::received_invalid_data(index, single_peer);
    // True once the server has no piece left to offer.
    return m_num_pieces == 0;
}

std::optional<piece_block_progress> web_peer_connection::downloading_piece_progress() const
{
    return m_protocol.downloading_piece_progress();
}

void web_peer_connection::get_specific_peer_info(peer_info& p) const
{
    if (m_interesting) p.flags |= peer_info::interesting;
    if (m_choked) p.flags |= peer_info::choked;
    if (m_connecting)
        p.flags |= peer_info::connecting;
    else if (m_protocol.server_string().empty())
        p.flags |= peer_info::handshake;
    p.flags |= peer_info::local_connection;
    p.client = m_protocol.server_string();
    p.connection_type = peer_info::web_seed;
}

// Stores what the next connection to this web seed needs before closing: the usable endpoints, the
// retry time and a partly received block. The m_disconnecting check keeps a nested or repeated
// call from doing this twice.
void web_peer_connection::disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity)
{
    if (m_disconnecting) return;
    // This case leaves the connection open and the web seed entry untouched; only the unsent data
    // is dropped and further requests are held off by the choke.
    if (op == operation_t::sock_write && ec == boost::asio::error::broken_pipe)
    {
        // The server stopped reading; its answers to what it has may still come.
        peer_log(info, peer_log_event::WEB_SEED, "CLOSED");
        m_send_buffer.clear();
        incoming_choke();
        return;
    }
    std::shared_ptr<torrent> const t = m_torrent.lock();
    // Without its torrent the entry is gone too.
    web_seed_t* const seed = t ? m_protocol.seed() : nullptr;
    if (seed != nullptr)
    {
        time_point32 const retry_after_failure =
            saturating_add(steady_clock_now(), m_settings.get_int(settings_pack::urlseed_wait_retry));
        // Drops the front address after a failed connect, so that the next attempt does not begin
        // with it again.
        if (op == operation_t::connect && !seed->endpoints.empty()) seed->endpoints.erase(seed->endpoints.begin());
        if (ec == errors::make_error_code(errors::uninteresting_upload_peer))
        {
            // An ephemeral entry, such as one made by a redirect, is marked uninteresting, while a
            // configured one merely waits for its retry time.
            if (seed->ephemeral) seed->interesting = false;
            // Taking the maximum keeps a later time that is already set, for instance one derived
            // from the server's retry-after value.
            seed->retry = std::max(seed->retry, retry_after_failure);
        }
        std::int64_t wasted = 0;
        // Has to run before forget_seed(), since the saved block is stored in the entry. The
        // wasted count covers older saved bytes that this block replaces.
        m_protocol.save_restart_data(wasted);
        if (wasted > 0) t->add_redundant_bytes(int(wasted), torrent::waste_reason::piece_closing);
        // A server that closes after each answer is reconnected to without a wait. The call is
        // posted so that it runs after this function has cleared the entry's connection pointer,
        // and it holds the torrent alive until then.
        if (!seed->supports_keepalive && severity == disconnect_severity::normal)
            boost::asio::post(m_ios, [t] { t->maybe_connect_web_seeds(); });
        else if (severity == disconnect_severity::failure || severity == disconnect_severity::peer_error)
            seed->retry = std::max(seed->retry, retry_after_failure);
    }
    peer_connection::disconnect(ec, op, severity);
    // The entry outlives this connection, so its pointer back must be cleared.
    if (seed != nullptr) seed->peer_info.connection = nullptr;
    m_protocol.forget_seed();
}

} // namespace quillon::aux
