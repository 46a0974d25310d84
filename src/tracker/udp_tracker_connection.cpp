// The UDP tracker protocol with the URL-data option: connect, announce and scrape exchanges, the
// process-wide connection-id cache and the fall-back over the tracker's addresses.
#include "quillon/aux/udp_tracker_connection.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>

#include <boost/asio/post.hpp>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace {

// Carries one announce or scrape over UDP. start resolves the host, or leaves its name to a SOCKS5
// proxy; start_announce then uses a cached connection id or sends a connect request, whose reply
// leads on to the announce or scrape. on_receive accepts a reply only if source, transaction id
// and action fit the request under way. Failures go through fail, which moves to the next address
// until none is left. The id cache is shared by the process, and its mutex is held during some
// sends, so code reached from a send must not lock it again.
constexpr std::uint64_t protocol_id = 0x41727101980;
// Counted on top of every datagram: the IP and UDP headers.
constexpr int ip_udp_overhead = 28;
constexpr std::size_t connect_size = 16;
// The fixed part: 8 + 4 + 4 bytes of header, two 20-byte hashes, three 8-byte counters, four
// 4-byte fields and the 2-byte port. The URL option follows it.
constexpr std::size_t announce_size = 98;
constexpr std::size_t scrape_size = 36;
// The option's length is a single byte.
constexpr std::size_t max_url_data = 255;
constexpr std::uint8_t option_url_data = 2;

// A connection id belongs to one tracker: its address and port, or its host name and port when
// datagrams go by name through a relay.
struct cache_key
{
    // Left unspecified when the host name is used, just as hostname is empty when the address is;
    // the two kinds of key therefore do not meet.
    address addr;
    std::string hostname;
    std::uint16_t port = 0;

    friend bool operator<(cache_key const& a, cache_key const& b)
    {
        return std::tie(a.addr, a.hostname, a.port) < std::tie(b.addr, b.hostname, b.port);
    }
};

struct connection_cache_entry
{
    std::uint64_t connection_id = 0;
    // The id is used strictly before this moment and dropped from it on.
    time_point expires;
};

// Shared by every session of the process. Taken before the settings lock, never while holding it.
std::mutex& cache_mutex()
{
    static std::mutex m;
    return m;
}

// Call this and use the result only with cache_mutex held; the reference itself does not lock.
std::map<cache_key, connection_cache_entry>& connection_cache()
{
    static std::map<cache_key, connection_cache_entry> cache;
    return cache;
}

// Advances out past the copied bytes, so calls can follow one another as fields of a datagram; the
// caller must have left room.
void write_bytes(char*& out, char const* src, std::size_t n) noexcept { out = std::copy_n(src, n, out); }

// Adding one after the draw keeps 0 from being used as an id.
std::uint32_t new_transaction_id() { return random(0xfffffffe) + 1; }

} // namespace

udp_tracker_connection::udp_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man, tracker_request req,
                                               std::weak_ptr<request_callback> c)
    : tracker_connection(man, std::move(req), ioc, std::move(c)), m_transaction_id(new_transaction_id())
{}

// Errors found here go straight to the base class's fail, since there is no address yet to fall
// back to.
void udp_tracker_connection::start()
{
    error_code ec;
    url_components const u = parse_url_components(m_req.url, ec);
    if (ec)
    {
        tracker_connection::fail(ec, operation_t::parse_address);
        return;
    }
    int const port = u.port != -1 ? u.port : u.protocol == "http" ? 80 : 443;
    m_url_path = u.path;

    if (is_i2p_url(m_req.url))
    {
        tracker_connection::fail(errors::unsupported_url_protocol, operation_t::hostname_lookup);
        return;
    }

    session_settings const& s = m_man.settings();
    int const proxy_type = s.get_int(settings_pack::proxy_type);
    if (s.get_bool(settings_pack::proxy_hostnames)
        && (proxy_type == settings_pack::socks5 || proxy_type == settings_pack::socks5_pw))
    {
        m_hostname = u.hostname;
        // Only the port is set. The unspecified address is what later tells on_receive not to
        // compare the sender, and m_endpoints stays empty, so the first failure is final.
        m_target.port(static_cast<std::uint16_t>(port));
        start_announce();
    }
    else
    {
        resolver_flags flags = resolve_abortable;
        // A stop announce is not worth a fresh lookup: only an answer already in the cache will
        // do.
        if (m_req.event == event_t::stopped) flags |= resolve_cache_only;
        // The callback holds a strong reference, so the connection outlives the lookup even if the
        // manager lets go of it.
        m_man.host_resolver().async_resolve(
            u.hostname, flags, [self = self(), port](error_code const& e, std::vector<address> const& addresses) {
                self->name_lookup(e, addresses, port);
            });
        if (auto r = requester())
            r->debug_log("*** UDP_TRACKER [ initiating name lookup: \"%s\" ]", u.hostname.c_str());
    }
    // Armed last on both paths. A failure in start_announce is posted, so its close, which cancels
    // the timer, comes after this.
    set_fresh_timeouts();
}

// Used at the start and again for each further address. A stop announce gets its own completion
// limit; the silence limit is the same for both.
void udp_tracker_connection::set_fresh_timeouts()
{
    session_settings const& s = m_man.settings();
    set_timeout(m_req.event == event_t::stopped ? s.get_int(settings_pack::stop_tracker_timeout)
                                                : s.get_int(settings_pack::tracker_completion_timeout),
                s.get_int(settings_pack::tracker_receive_timeout));
}

// Turns the resolved addresses into m_endpoints, dropping those the socket cannot route to and
// those the filter blocks, and starts with the first that remains. Each way of ending up with none
// has its own error.
void udp_tracker_connection::name_lookup(error_code const& ec, std::vector<address> const& addresses, int port)
{
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec || addresses.empty())
    {
        fail(ec, operation_t::hostname_lookup, "", 0, 30);
        return;
    }
    auto const r = requester();
    if (r) r->debug_log("*** UDP_TRACKER [ name lookup successful ]");
    if (cancelled())
    {
        fail(errors::torrent_aborted, operation_t::hostname_lookup, "", 0, 30);
        return;
    }
    // The time spent on the lookup does not count as the tracker's silence.
    restart_read_timeout();

    if (!m_req.outgoing_socket)
    {
        fail(errors::invalid_listen_socket, operation_t::hostname_lookup, "", 0, 30);
        return;
    }
    for (address const& a : addresses)
        if (m_req.outgoing_socket.can_route(a)) m_endpoints.emplace_back(a, static_cast<std::uint16_t>(port));
    if (m_endpoints.empty())
    {
        fail(errors::announce_skipped, operation_t::hostname_lookup, "", 0, 30);
        return;
    }

    if (m_req.filter)
    {
        std::erase_if(m_endpoints, [&](udp::endpoint const& ep) {
            if (m_req.filter->access(ep.address()) != ip_filter::blocked) return false;
            if (r && r->should_log())
                r->debug_log("*** UDP_TRACKER [ IP blocked by filter: %s ]", print_address(ep.address()).c_str());
            return true;
        });
        if (m_endpoints.empty())
        {
            fail(errors::banned_by_ip_filter, operation_t::hostname_lookup, "", 0, 30);
            return;
        }
    }

    // The target stays in m_endpoints while it is tried; fail finds it there and removes it.
    m_target = m_endpoints.front();
    start_announce();
}

// Sends the real request at once if a live connection id is cached for this tracker, which saves a
// round trip; otherwise it connects first.
void udp_tracker_connection::start_announce()
{
    // Still held while the cached id is sent, and the announce reads settings: this gives the
    // order cache lock, then settings lock.
    std::unique_lock lock(cache_mutex());
    auto& cache = connection_cache();
    auto const it = cache.find(cache_key{m_target.address(), m_hostname, m_target.port()});
    if (it != cache.end())
    {
        if (clock_type::now() < it->second.expires)
        {
            if (m_req.flags & tracker_request::scrape)
                send_udp_scrape(it->second.connection_id);
            else
                send_udp_announce(it->second.connection_id);
            return;
        }
        cache.erase(it);
    }
    // The connect request needs nothing from the cache, so other connections need not wait for its
    // send.
    lock.unlock();
    send_udp_connect();
}

// The one place that chooses between name and address; a non-empty m_hostname means the proxy
// resolves it.
void udp_tracker_connection::send_datagram(std::span<char const> datagram, error_code& ec)
{
    if (!m_hostname.empty())
        m_man.send_hostname(m_req.outgoing_socket, m_hostname.c_str(), m_target.port(), datagram, ec,
                            udp_send_flags::tracker_connection);
    else
        m_man.send(m_req.outgoing_socket, m_target, datagram, ec, udp_send_flags::tracker_connection);
}

void udp_tracker_connection::send_udp_connect()
{
    std::array<char, connect_size> buf;
    char* p = buf.data();
    write_u64(p, protocol_id);
    write_u32(p, action_connect);
    write_u32(p, m_transaction_id);

    error_code ec;
    send_datagram(buf, ec);
    auto const r = requester();
    if (ec)
    {
        if (r && r->should_log()) r->debug_log("==> UDP_TRACKER_CONNECT [ failed: %s ]", ec.message().c_str());
        fail(ec, operation_t::sock_write, "", 0, 30);
        return;
    }
    if (r && r->should_log())
    {
        std::string const to =
            m_hostname.empty() ? print_endpoint(m_target) : m_hostname + ":" + std::to_string(m_target.port());
        r->debug_log("==> UDP_TRACKER_CONNECT [ to: %s ih: %s ]", to.c_str(),
                     to_hex({m_req.info_hash.data(), m_req.info_hash.size()}).c_str());
    }
    // Set only once the datagram has gone out: on_receive will now take a connect reply and no
    // other, apart from an error.
    m_action = action_connect;
    sent_bytes(int(connect_size) + ip_udp_overhead);
}

// The field order is the wire format and must not change. The counters go downloaded, left,
// uploaded, unlike the order in the HTTP query.
void udp_tracker_connection::send_udp_announce(std::uint64_t connection_id)
{
    // Room for the longest case, 98 + 2 + 255 = 355 bytes; only the part written is sent.
    std::array<char, announce_size + 2 + max_url_data> buf;
    char* p = buf.data();
    write_u64(p, connection_id);
    write_u32(p, action_announce);
    write_u32(p, m_transaction_id);
    write_bytes(p, m_req.info_hash.data(), m_req.info_hash.size());
    write_bytes(p, m_req.pid.data(), m_req.pid.size());
    write_u64(p, std::uint64_t(m_req.downloaded));
    write_u64(p, std::uint64_t(m_req.left));
    write_u64(p, std::uint64_t(m_req.uploaded));
    write_u32(p, static_cast<std::uint32_t>(m_req.event));

    session_settings const& s = m_man.settings();
    // 0 stands for no address given. It is also sent in anonymous mode, and when the setting is
    // empty, unreadable or not IPv4, as the field has just four bytes.
    std::uint32_t announce_ip = 0;
    if (!s.get_bool(settings_pack::anonymous_mode))
    {
        error_code ec;
        address const a = boost::asio::ip::make_address(s.get_str(settings_pack::announce_ip), ec);
        if (!ec && a.is_v4()) announce_ip = a.to_v4().to_uint();
    }
    write_u32(p, announce_ip);
    write_u32(p, m_req.key);
    auto const num_want = static_cast<std::uint32_t>(m_req.num_want);
    write_u32(p, num_want);
    write_u16(p, m_req.listen_port);

    if (!m_url_path.empty())
    {
        // A longer path is cut to 255 bytes to fit the length byte. A path of 9 bytes gives a
        // datagram of 98 + 2 + 9 = 109, counted as 137 with the headers.
        std::size_t const n = std::min(m_url_path.size(), max_url_data);
        *p++ = static_cast<char>(option_url_data);
        *p++ = static_cast<char>(n);
        write_bytes(p, m_url_path.data(), n);
    }
    auto const size = static_cast<std::size_t>(p - buf.data());

    if (auto r = requester(); r && r->should_log())
        r->debug_log("==> UDP_TRACKER_ANNOUNCE [%s]", to_hex({m_req.info_hash.data(), m_req.info_hash.size()}).c_str());

    error_code ec;
    send_datagram({buf.data(), size}, ec);
    m_action = action_announce;
    sent_bytes(int(size) + ip_udp_overhead);
    // Comes last because fail may already switch m_target to the next address.
    if (ec) fail(ec, operation_t::sock_write, "", 0, 30);
}

// Asks for one info-hash only, so the size is fixed: 8 + 4 + 4 + 20 = 36 bytes.
void udp_tracker_connection::send_udp_scrape(std::uint64_t connection_id)
{
    std::array<char, scrape_size> buf;
    char* p = buf.data();
    write_u64(p, connection_id);
    write_u32(p, action_scrape);
    write_u32(p, m_transaction_id);
    write_bytes(p, m_req.info_hash.data(), m_req.info_hash.size());

    error_code ec;
    send_datagram(buf, ec);
    m_action = action_scrape;
    sent_bytes(int(scrape_size) + ip_udp_overhead);
    if (ec) fail(ec, operation_t::sock_write, "", 0, 30);
}

// Passes m_target as the sender, so the source check holds by itself; here the transaction id ties
// the reply to the request.
bool udp_tracker_connection::on_receive_hostname(std::string_view, std::span<char const> buf)
{
    return on_receive(m_target, buf);
}

// Checks a datagram in steps and hands it to the handler for the action under way. A mismatch is
// ignored rather than failed, so a stray or late datagram cannot end the request and the timer
// goes on.
bool udp_tracker_connection::on_receive(udp::endpoint const& from, std::span<char const> buf)
{
    auto const r = requester();
    if (m_action == action_error)
    {
        if (r) r->debug_log("<== UDP_TRACKER [ m_action == error ]");
        return false;
    }
    // After a move to the next address, a late reply from the earlier one stops here, for the
    // transaction id may still be the same.
    if (!m_target.address().is_unspecified() && from != m_target)
    {
        if (r && r->should_log())
            r->debug_log("<== UDP_TRACKER [ unexpected source IP: %s expected: %s ]", print_endpoint(from).c_str(),
                         print_endpoint(m_target).c_str());
        return false;
    }
    if (r) r->debug_log("<== UDP_TRACKER_PACKET [ size: %d ]", int(buf.size()));
    if (buf.size() < 8) return false;

    // The manager has already refused actions above 3, so the cut to 8 bits loses nothing.
    auto const action = static_cast<std::uint8_t>(read_u32(buf.data()));
    std::uint32_t const tid = read_u32(buf.data() + 4);
    if (r) r->debug_log("*** UDP_TRACKER_PACKET [ action: %d ]", int(action));
    if (tid != m_transaction_id)
    {
        if (r) r->debug_log("*** UDP_TRACKER_PACKET [ tid: %x ]", tid);
        return false;
    }
    // Tested before the comparison with m_action, since an error may answer any of the three
    // requests.
    if (action == action_error)
    {
        // The text is the rest of the datagram and has no terminating zero, so its length comes
        // from the buffer.
        std::string const msg(buf.data() + 8, buf.size() - 8);
        fail(errors::tracker_failure, operation_t::bittorrent, msg.c_str(), 0, 30);
        return false;
    }
    if (action != m_action)
    {
        if (r)
            r->debug_log("*** UDP_TRACKER_PACKET [ unexpected action: %d  expected: %d ]", int(action), int(m_action));
        return false;
    }
    restart_read_timeout();
    if (r) r->debug_log("*** UDP_TRACKER_RESPONSE [ tid: %x ]", tid);

    switch (m_action)
    {
    case action_connect: return on_connect_response(buf);
    case action_announce: return on_announce_response(buf);
    case action_scrape: return on_scrape_response(buf);
    default: return false;
    }
}

void udp_tracker_connection::update_transaction_id()
{
    std::uint32_t const tid = new_transaction_id();
    // The manager finds the old entry through the current m_transaction_id, so the member changes
    // only afterwards; the other way round the old entry would stay in the map.
    m_man.update_transaction_id(self(), tid);
    m_transaction_id = tid;
}

// Stores the connection id for later requests to the same tracker, then sends the announce or
// scrape this connection was made for.
bool udp_tracker_connection::on_connect_response(std::span<char const> buf)
{
    if (buf.size() < 16) return false;
    restart_read_timeout();
    // The next request gets an id of its own, so a repeated connect reply no longer matches.
    update_transaction_id();

    std::uint64_t const connection_id = read_u64(buf.data() + 8);
    std::lock_guard lock(cache_mutex());
    // Creates the entry or overwrites an older id for the same tracker.
    auto& entry = connection_cache()[cache_key{m_target.address(), m_hostname, m_target.port()}];
    entry.connection_id = connection_id;
    entry.expires =
        clock_type::now() + std::chrono::seconds(m_man.settings().get_int(settings_pack::udp_tracker_token_expiry));
    if (m_req.flags & tracker_request::scrape)
        send_udp_scrape(connection_id);
    else
        send_udp_announce(connection_id);
    return true;
}

// Reads the 20-byte head (action, id, interval, leechers, seeders) and then the peers, reports
// once and closes. A shorter reply is ignored and the timer keeps running.
bool udp_tracker_connection::on_announce_response(std::span<char const> buf)
{
    if (buf.size() < 20) return false;
    restart_read_timeout();

    struct tracker_response resp;
    // The setting is a floor: a tracker asking for 60 seconds against a setting of 300 gives 300.
    resp.interval = std::max(read_i32(buf.data() + 8),
                             std::int32_t(m_man.settings().get_int(settings_pack::min_announce_interval)));
    // A fixed value, as this reply has no field for it.
    resp.min_interval = 60;
    resp.incomplete = read_i32(buf.data() + 12);
    resp.complete = read_i32(buf.data() + 16);

    bool const v6 = m_target.address().is_v6();
    // The entry form follows the address family the tracker was reached on. A 32-byte IPv4 reply
    // holds (32 - 20) / 6 = 2 peers. Through a host name the target address is unspecified IPv4,
    // so entries are 6 bytes.
    std::size_t const entry_size = v6 ? 18 : 6;
    std::span<char const> const peers = buf.subspan(20);
    if (peers.size() % entry_size != 0)
    {
        fail(errors::invalid_tracker_response_length, operation_t::bittorrent, "", 0, 30);
        return false;
    }

    if (auto r = requester())
    {
        r->debug_log("<== UDP_TRACKER_RESPONSE [ url: %s ]", loggable_url(m_req.url).c_str());
        for (std::size_t i = 0; i < peers.size(); i += entry_size)
        {
            char const* e = peers.data() + i;
            if (v6)
            {
                ipv6_peer_entry p;
                std::copy_n(e, 16, reinterpret_cast<char*>(p.ip.data()));
                p.port = read_u16(e + 16);
                resp.peers6.push_back(p);
            }
            else
            {
                ipv4_peer_entry p;
                std::copy_n(e, 4, reinterpret_cast<char*>(p.ip.data()));
                p.port = read_u16(e + 4);
                resp.peers4.push_back(p);
            }
        }
        // Addresses that failed have been removed from m_endpoints, so this lists the one that
        // answered and those not tried.
        std::vector<address> ips;
        ips.reserve(m_endpoints.size());
        for (auto const& ep : m_endpoints) ips.push_back(ep.address());
        // Cleared before the callback, so that a failure already posted only closes and reports
        // nothing more.
        m_report_pending = false;
        r->tracker_response(m_req, m_target.address(), ips, resp);
    }
    else
    {
        m_report_pending = false;
    }
    close();
    return true;
}

bool udp_tracker_connection::on_scrape_response(std::span<char const> buf)
{
    restart_read_timeout();
    if (buf.size() < 20)
    {
        fail(errors::invalid_tracker_response_length, operation_t::bittorrent, "", 0, 30);
        return true;
    }
    // The wire order is seeders, completed, leechers, while the callback takes leechers second.
    // The -1 stands for the count this reply lacks, as in the HTTP parser.
    int const seeders = read_i32(buf.data() + 8);
    int const completed = read_i32(buf.data() + 12);
    int const leechers = read_i32(buf.data() + 16);
    m_report_pending = false;
    if (auto r = requester()) r->tracker_scrape_response(m_req, seeders, leechers, completed, -1);
    close();
    return true;
}

// An error from the timer itself is passed on as it is; both limits running out count as
// timed_out. Either way fail may go on with another address.
void udp_tracker_connection::on_timeout(error_code const& ec)
{
    if (ec)
    {
        fail(ec, operation_t::timer, "", 0, 30);
        return;
    }
    if (auto r = requester()) r->debug_log("*** UDP_TRACKER [ timed out url: %s ]", loggable_url(m_req.url).c_str());
    fail(errors::timed_out, operation_t::timer, "", 0, 30);
}

// Removes the current address and tries the next, reporting only when none is left. With addresses
// A and B, a timeout on A moves to B without a word to the requester, and a second one is
// reported. As each failure removes its address, the retries end.
void udp_tracker_connection::fail(error_code const& ec, operation_t op, char const* msg, int interval, int min_interval)
{
    auto const it = std::find(m_endpoints.begin(), m_endpoints.end(), m_target);
    if (it != m_endpoints.end()) m_endpoints.erase(it);

    // An aborted request must not start over on another address, and without its socket it could
    // not send.
    if (ec == errors::announce_skipped || m_endpoints.empty() || !m_req.outgoing_socket)
    {
        tracker_connection::fail(ec, op, msg, interval, min_interval);
        return;
    }

    auto const r = requester();
    if (r && r->should_log())
        r->debug_log("*** UDP_TRACKER [ host: \"%s\" ip: \"%s\" | ERROR: \"%s\" ]", m_hostname.c_str(),
                     print_endpoint(m_target).c_str(), ec.message().c_str());
    m_target = m_endpoints.front();
    if (r && r->should_log())
        r->debug_log("*** UDP_TRACKER trying next IP [ host: \"%s\" ip: \"%s\" ]", m_hostname.c_str(),
                     print_endpoint(m_target).c_str());
    // Posted rather than called: a failed send can get here with cache_mutex held, and
    // start_announce locks that mutex, which is not recursive.
    boost::asio::post(get_io_context(), [self = self()] { self->start_announce(); });
    // The next address gets the whole time again.
    set_fresh_timeouts();
}

// Stops the timer before giving up the manager's reference. That may be the last one, so callers
// need to hold their own, as incoming_packet and the posted callbacks do.
void udp_tracker_connection::close()
{
    cancel();
    m_man.remove_request(this);
}

} // namespace quillon::aux
