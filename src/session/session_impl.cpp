// The session's engine: construction, start-up, shutdown, the engine-facing operations and pausing.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/posted_failure.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/dht_alerts.hpp"
#include "quillon/extensions.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/version.hpp"

#include <pthread.h>

namespace quillon::aux {

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;
using boost::asio::ip::make_address;

// Any build constant will do; it tells logs of different builds apart.
constexpr unsigned long long source_revision = 0x5155494c4c4f4eULL;

// Refuses SSL 3.0, TLS 1.0 and TLS 1.1 on a context.
void disable_old_protocols(boost::asio::ssl::context& ctx)
{
    ctx.set_options(boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3
                    | boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
}

// Minimum TLS 1.0 and compression off, as both contexts are made.
boost::asio::ssl::context make_ssl_context(boost::asio::ssl::context::method m)
{
    boost::asio::ssl::context ctx(m);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
    ctx.set_options(boost::asio::ssl::context::no_compression);
    return ctx;
}

// uTP datagrams go through the listen sockets' UDP sockets, which the listen-socket work adds
// (issue 26); until then every listen socket counts as gone.
void send_utp_datagram(std::weak_ptr<utp_socket_interface>, boost::asio::ip::udp::endpoint const&,
                       std::span<char const>, error_code& ec, udp_send_flags_t)
{
    ec = boost::asio::error::bad_descriptor;
}

// Tracker datagrams likewise (issue 26).
void send_tracker_datagram(listen_socket_handle const&, boost::asio::ip::udp::endpoint const&, std::span<char const>,
                           error_code& ec, udp_send_flags_t)
{
    ec = boost::asio::error::bad_descriptor;
}

void send_tracker_datagram_hostname(listen_socket_handle const&, char const*, int, std::span<char const>,
                                    error_code& ec, udp_send_flags_t)
{
    ec = boost::asio::error::bad_descriptor;
}

// Accepted uTP connections reach the peers once listen sockets hand them on (issue 26).
void drop_incoming_utp(polymorphic_socket) {}

alert_category_t mask_setting(session_settings const& s)
{
    return alert_category_t(static_cast<std::uint32_t>(s.get_int(settings_pack::alert_mask)));
}

// One rule per row; the first row of each family maps everything to the global class.
struct class_range
{
    char const* first;
    char const* last;
    bool local;
};

constexpr class_range peer_class_ranges_v4[] = {
    {"0.0.0.0", "255.255.255.255", false},    {"10.0.0.0", "10.255.255.255", true},
    {"172.16.0.0", "172.31.255.255", true},   {"192.168.0.0", "192.168.255.255", true},
    {"169.254.0.0", "169.254.255.255", true}, {"127.0.0.0", "127.255.255.255", true},
};

constexpr class_range peer_class_ranges_v6[] = {
    {"::0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    // The whole link-local block fe80::/10.
    {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
    {"::1", "::1", true},
};

} // namespace

int max_open_files() { return 10000; }

sha1_hash generate_peer_id(session_settings const& settings)
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.!~*()";
    static_assert(sizeof(alphabet) - 1 == 70);
    std::string const print = settings.get_str(settings_pack::peer_fingerprint);
    sha1_hash ret;
    std::size_t const n = std::min(print.size(), std::size_t(sha1_hash::size()));
    std::copy_n(print.begin(), n, ret.begin());
    for (auto it = ret.begin() + n; it != ret.end(); ++it) *it = alphabet[random(sizeof(alphabet) - 2)];
    return ret;
}

void set_thread_name(char const* name)
{
    // The kernel takes at most 15 bytes and a terminator.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

void stat_channel::second_tick(int elapsed_ms)
{
    // Ticks with a negative interval can come within one millisecond.
    int const ms = std::max(elapsed_ms, 1);
    m_rate = std::int32_t(std::int64_t(m_counter) * 1000 / ms / 5 + std::int64_t(m_rate) * 4 / 5);
    m_counter = 0;
}

session_impl::session_impl(boost::asio::io_context& ios, settings_pack const& pack, disk_io_constructor_type disk_io,
                           session_flags_t flags)
    : m_settings(pack),
      m_io_context(ios),
      m_ssl_ctx(make_ssl_context(boost::asio::ssl::context::tls_client)),
      m_peer_ssl_ctx(make_ssl_context(boost::asio::ssl::context::tls)),
      m_alerts(m_settings.get_int(settings_pack::alert_queue_size), mask_setting(m_settings)),
      m_disk_thread((disk_io ? disk_io : default_disk_io_constructor)(ios, m_settings, m_stats_counters)),
      m_host_resolver(ios),
      m_tracker_manager(send_tracker_datagram, send_tracker_datagram_hostname, m_stats_counters, m_host_resolver,
                        m_settings, *this),
      m_work(boost::asio::make_work_guard(ios)),
      m_created(clock_type::now()),
      m_last_tick(m_created),
      m_last_second_tick(m_created - 900ms),
      m_last_choke(m_created),
      m_last_auto_manage(m_created),
      m_utp_socket_manager(send_utp_datagram, incoming_utp_socket_factory(drop_incoming_utp), ios, m_settings,
                           m_stats_counters),
      m_ssl_utp_socket_manager(send_utp_datagram, incoming_utp_socket_factory(drop_incoming_utp), ios, m_settings,
                               m_stats_counters, &m_peer_ssl_ctx),
      m_timer(ios),
      m_paused(bool(flags & session_flags::paused))
{}

session_impl::~session_impl()
{
    // Nothing reaches the host from here on.
    m_alerts.set_alert_mask({});
    m_alerts.set_notify_function({});
    m_connections.clear();
    m_torrents.clear();
    close_bandwidth_and_disk();
}

void session_impl::start_session()
{
    session_log("start session");

    disable_old_protocols(m_ssl_ctx);
    error_code ec;
    m_ssl_ctx.set_default_verify_paths(ec);
    if (ec) session_log("SSL set_default verify_paths failed: %s", ec.message().c_str());

    // Peers use self-signed certificates checked by the torrent, not by the library.
    m_peer_ssl_ctx.set_verify_mode(boost::asio::ssl::verify_none);
    disable_old_protocols(m_peer_ssl_ctx);

    m_global_class = m_classes.new_peer_class("global");
    m_tcp_peer_class = m_classes.new_peer_class("tcp");
    m_local_peer_class = m_classes.new_peer_class("local");
    peer_class* local = m_classes.at(m_local_peer_class);
    local->ignore_unchoke_slots = true;
    local->connection_limit_factor = 150;

    init_peer_class_filter(true);

    if (m_tcp_peer_class < 32)
    {
        for (auto st : {peer_class_type_filter::tcp_socket, peer_class_type_filter::ssl_tcp_socket,
                        peer_class_type_filter::i2p_socket})
            m_peer_class_type_filter.add(st, m_tcp_peer_class);
    }

    session_log("version: %s revision: %llx", version_str, source_revision);

    int const limit = std::max(5, (8 * max_open_files() - 160) / 10);
    int connections = 0;
    m_settings.run_locked([&](session_settings_single_thread& s) {
        connections = std::min(s.get_int(settings_pack::connections_limit), limit);
        s.set_int(settings_pack::connections_limit, connections);
    });
    session_log("max-connections: %d max-files: %d", connections, max_open_files());

    boost::asio::post(m_io_context, [this] { init(); });
}

void session_impl::init()
{
    try
    {
        session_log(" *** session thread init");
        // Queued: it runs after init returns.
        boost::asio::post(m_io_context,
                          [self = shared_from_this()] { self->wrap(&session_impl::on_tick, error_code()); });
        session_log(" done starting session");
        recalculate_unchoke_slots();
        run_all_setting_updates(*this);
        reopen_listen_sockets(false);
    }
    catch (std::exception const& e)
    {
        on_exception(e);
    }
    catch (...)
    {
        on_exception(std::runtime_error("unknown exception"));
    }
}

void session_impl::abort() noexcept
{
    if (m_abort) return;
    session_log(" *** ABORT CALLED ***");

    // The shutdown goes on past a failing step.
    auto step = [this](char const* what, auto&& f) {
        try
        {
            f();
        }
        catch (std::exception const& e)
        {
            session_log("abort: %s failed: %s", what, exception_message(e).c_str());
        }
        catch (...)
        {
            session_log("abort: %s failed: unknown exception", what);
        }
    };

    for (auto const& ext : m_ses_extensions) step("plugin abort", [&ext] { ext->abort(); });
    m_host_resolver.abort();
    m_abort = true;
    m_timer.cancel();

    session_log(" aborting all torrents (%d)", int(m_torrents.size()));
    m_torrents.clear();
    for (auto& list : m_torrent_lists) list.clear();

    m_stats_counters.set_value(counters::num_peers_up_unchoked_all, 0);
    m_stats_counters.set_value(counters::num_peers_up_unchoked, 0);
    m_stats_counters.set_value(counters::num_peers_up_unchoked_optimistic, 0);

    session_log(" aborting all tracker requests");
    m_tracker_manager.stop();

    session_log(" aborting all connections (%d)", int(m_connections.size()));
    // A disconnect takes the connection out of the set: step past it first.
    for (auto it = m_connections.begin(); it != m_connections.end();)
    {
        peer_connection_interface* p = it->get();
        ++it;
        step("disconnect",
             [p] { p->disconnect(errors::make_error_code(errors::stopping_torrent), operation_t::bittorrent); });
    }

    // Lingering connections hold the second stage back; the tick posts it once they are gone.
    if (!m_undead_peers.empty()) return;
    boost::asio::post(m_io_context, make_handler([self = shared_from_this()] { self->abort_stage2(); },
                                                 m_abort_handler_storage, *this));
}

void session_impl::dispatch_abort()
{
    boost::asio::dispatch(m_io_context,
                          make_handler([self = shared_from_this()] { self->abort(); }, m_abort_handler_storage, *this));
}

void session_impl::close_bandwidth_and_disk() noexcept
{
    m_download_rate.close();
    m_upload_rate.close();
    try
    {
        m_disk_thread->abort(false);
    }
    catch (std::exception const& e)
    {
        session_log("abort: disk abort failed: %s", exception_message(e).c_str());
    }
    catch (...)
    {
        session_log("abort: disk abort failed: unknown exception");
    }
    m_work.reset();
}

void session_impl::abort_stage2() noexcept { close_bandwidth_and_disk(); }

void session_impl::mark_loop_finished()
{
    std::lock_guard<std::mutex> lock(m_sync_mutex);
    m_loop_finished.store(true, std::memory_order_release);
    m_sync_cond.notify_all();
}

void session_impl::add_ses_extension(std::shared_ptr<plugin> ext)
{
    feature_flags_t const features = ext->implemented_features();
    m_ses_extensions.push_back(ext);
    if (features & plugin::feature_optimistic_unchoke) m_ses_extensions_optimistic_unchoke.push_back(ext);
    if (features & plugin::feature_tick) m_ses_extensions_tick.push_back(ext);
    if (features & plugin::feature_dht_request) m_ses_extensions_dht_request.push_back(ext);
    if (features & plugin::feature_unknown_torrent) m_ses_extensions_unknown_torrent.push_back(ext);
    if (features & plugin::feature_alert) m_alerts.add_extension(ext);
    ext->added(session_handle(weak_from_this()));
}

void session_impl::set_dht_state(dht::dht_state&& state) { m_dht_state = std::move(state); }

void session_impl::set_dht_storage(dht::dht_storage_constructor_type sc) { m_dht_storage_constructor = std::move(sc); }

void session_impl::set_ip_filter(std::shared_ptr<quillon::ip_filter> f) { m_ip_filter = std::move(f); }

void session_impl::init_peer_class_filter(bool unlimited_local)
{
    auto add = [&](auto const& table) {
        for (class_range const& r : table)
        {
            if (!unlimited_local && r.local) continue;
            peer_class_t const c = r.local ? m_local_peer_class : m_global_class;
            m_peer_class_filter.add_rule(make_address(r.first), make_address(r.last), std::uint32_t(1) << c);
        }
    };
    add(peer_class_ranges_v4);
    add(peer_class_ranges_v6);
}

void session_impl::pause()
{
    if (m_paused) return;
    session_log(" *** session paused ***");
    m_tracker_manager.abort_all_requests();
    m_paused = true;
    for (auto const& t : m_torrents) t->set_session_paused(true);
}

void session_impl::resume()
{
    if (!m_paused) return;
    m_paused = false;
    for (auto const& t : m_torrents) t->set_session_paused(false);
}

void session_impl::post_session_error(std::exception_ptr e) noexcept
{
    try
    {
        post_failure<session_error_alert>(m_alerts, e);
    }
    catch (...)
    {
        // A throwing notify function or plugin must not take the network thread down.
    }
}

bool session_impl::should_log() const { return bool(m_alerts.alert_mask() & alert_category::session_log); }

void session_impl::session_log(char const* fmt, ...) const noexcept
{
    if (!should_log()) return;
    va_list args;
    va_start(args, fmt);
    try
    {
        m_alerts.emplace_alert<log_alert>(fmt, args);
    }
    catch (...)
    {
        // Logging never fails the caller.
    }
    va_end(args);
}

void session_impl::on_exception(std::exception const& e) noexcept
{
    session_log("FATAL SESSION ERROR [%s]", exception_message(e).c_str());
    abort();
}

void session_impl::on_error(error_code const& ec) noexcept
{
    session_log("FATAL SESSION ERROR (%s : %d) [%s]", ec.category().name(), ec.value(), ec.message().c_str());
    abort();
}

bool session_impl::should_log(module_t) const { return bool(m_alerts.alert_mask() & alert_category::dht_log); }

void session_impl::log(module_t m, char const* fmt, ...)
{
    if (!should_log(m)) return;
    va_list args;
    va_start(args, fmt);
    try
    {
        m_alerts.emplace_alert<dht_log_alert>(static_cast<dht_log_alert::dht_module_t>(m), fmt, args);
    }
    catch (...)
    {
        va_end(args);
        throw;
    }
    va_end(args);
}

void session_impl::log_packet(message_direction_t dir, std::span<char const> pkt,
                              boost::asio::ip::udp::endpoint const& node)
{
    if (!should_log(dht_logger::node)) return;
    m_alerts.emplace_alert<dht_pkt_alert>(
        pkt, dir == incoming_message ? dht_pkt_alert::incoming : dht_pkt_alert::outgoing, node);
}

void session_impl::set_external_address(listen_socket_handle const&, address const&, address const&) {}

int session_impl::get_listen_port(bool, listen_socket_handle const&) { return 0; }

void session_impl::get_peers(sha1_hash const& info_hash)
{
    if (m_alerts.should_post<dht_get_peers_alert>()) m_alerts.emplace_alert<dht_get_peers_alert>(info_hash);
}

void session_impl::outgoing_get_peers(sha1_hash const& target, sha1_hash const& sent_target,
                                      boost::asio::ip::udp::endpoint const& ep)
{
    if (m_alerts.should_post<dht_outgoing_get_peers_alert>())
        m_alerts.emplace_alert<dht_outgoing_get_peers_alert>(target, sent_target, ep);
}

void session_impl::announce(sha1_hash const& info_hash, address const& addr, int port)
{
    if (m_alerts.should_post<dht_announce_alert>()) m_alerts.emplace_alert<dht_announce_alert>(addr, port, info_hash);
}

bool session_impl::on_dht_request(std::string_view query, boost::asio::ip::udp::endpoint const& source,
                                  bdecode_node const& message, entry& response)
{
    for (auto const& ext : m_ses_extensions_dht_request)
        if (ext->on_dht_request(query, source, message, response)) return true;
    return false;
}

void session_impl::on_port_mapping(port_mapping_t, address const&, int, portmap_protocol, error_code const&,
                                   portmap_transport, listen_socket_handle const&)
{}

bool session_impl::should_log_portmap() const { return bool(m_alerts.alert_mask() & alert_category::port_mapping_log); }

void session_impl::log_portmap(portmap_transport transport, char const* msg, listen_socket_handle const& ls) const
{
    if (!should_log_portmap()) return;
    // The socket may be gone by now; its address is then unknown.
    address local;
    if (ls) local = ls.get_local_endpoint().address();
    m_alerts.emplace_alert<portmap_log_alert>(transport, msg, local);
}

void session_impl::on_lsd_peer(boost::asio::ip::tcp::endpoint const&, sha1_hash const&) {}

bool session_impl::should_log_lsd() const { return should_log(); }

void session_impl::log_lsd(char const* msg) const
{
    if (should_log_lsd()) m_alerts.emplace_alert<log_alert>(msg);
}

// The engine-facing operations, acting on what this session holds so far.

void session_impl::set_external_address(boost::asio::ip::tcp::endpoint const&, address const&, std::uint8_t,
                                        address const&)
{}

external_ip session_impl::external_address() const { return external_ip(); }

bool session_impl::has_connection(peer_connection_interface* p) const { return m_connections.contains(p); }

void session_impl::insert_peer(std::shared_ptr<peer_connection_interface> const& c)
{
    // Moving a connection to the lingering list later must not fail for memory.
    m_undead_peers.reserve(m_connections.size() + m_undead_peers.size() + 1);
    m_connections.insert(c);
}

void session_impl::remove_torrent(torrent_handle const&, remove_flags_t) {}

void session_impl::remove_torrent_impl(std::shared_ptr<torrent> tptr, remove_flags_t) { std::erase(m_torrents, tptr); }

void session_impl::ban_ip(address addr)
{
    if (!m_ip_filter) m_ip_filter = std::make_shared<quillon::ip_filter>();
    m_ip_filter->add_rule(addr, addr, quillon::ip_filter::blocked);
}

std::uint16_t session_impl::session_time() const
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - m_created).count();
    return std::uint16_t(std::min<std::int64_t>(seconds + 1, 65535));
}

int session_impl::num_uploads() const { return int(m_stats_counters[counters::num_peers_up_unchoked]); }

bool session_impl::preemptive_unchoke() const
{
    if (m_settings.get_int(settings_pack::choking_algorithm) != 0) return false;
    return m_stats_counters[counters::num_peers_up_unchoked] < m_stats_counters[counters::num_unchoke_slots]
           || m_settings.get_int(settings_pack::unchoke_slots_limit) < 0;
}

std::weak_ptr<torrent> session_impl::find_torrent(info_hash_t const&) const { return {}; }

std::weak_ptr<torrent> session_impl::find_disconnect_candidate_torrent() const { return {}; }

std::weak_ptr<torrent> session_impl::delay_load_torrent(sha1_hash const&, peer_connection_interface*) { return {}; }

void session_impl::insert_torrent(info_hash_t const&, std::shared_ptr<torrent> const& t) { m_torrents.push_back(t); }

bool session_impl::update_torrent_info_hash(std::shared_ptr<torrent> const&, info_hash_t const&) { return false; }

void session_impl::set_queue_position(torrent*, queue_position_t) {}

void session_impl::close_connection(peer_connection_interface* p) noexcept
{
    auto node = m_connections.extract(m_connections.find(p));
    if (node.empty()) return;
    // The capacity was reserved by insert_peer.
    if (node.value().use_count() > 1) m_undead_peers.push_back(std::move(node.value()));
}

void session_impl::deferred_submit_jobs()
{
    if (m_deferred_submit_disk_jobs) return;
    m_deferred_submit_disk_jobs = true;
    boost::asio::post(m_io_context, make_handler(
                                        [self = shared_from_this()] {
                                            self->m_deferred_submit_disk_jobs = false;
                                            self->m_disk_thread->submit_jobs();
                                        },
                                        m_submit_handler_storage, *this));
}

std::uint16_t session_impl::listen_port(bool, address const&) { return 0; }
std::uint16_t session_impl::listen_port() const { return 0; }
std::uint16_t session_impl::ssl_listen_port() const { return 0; }
void session_impl::for_each_listen_socket(std::function<void(listen_socket_handle)>) {}

boost::asio::ip::tcp::endpoint session_impl::bind_outgoing_socket(polymorphic_socket&, address const&,
                                                                  error_code& ec) const
{
    ec = boost::asio::error::operation_not_supported;
    return {};
}

bool session_impl::verify_bound_address(address const&, bool, error_code&) { return true; }

std::vector<std::weak_ptr<torrent>> session_impl::find_collection(std::string const&) const { return {}; }

proxy_settings session_impl::proxy() const { return proxy_settings(m_settings); }

void session_impl::prioritize_connections(std::weak_ptr<torrent>) {}

void session_impl::trigger_auto_manage()
{
    if (m_auto_manage_pending || m_abort) return;
    if (clock_type::now() - m_last_auto_manage < 1s)
    {
        m_auto_manage_time_scaler = 0;
        return;
    }
    m_auto_manage_requested = true;
    m_auto_manage_pending = true;
    boost::asio::post(m_io_context, [self = shared_from_this()] {
        try
        {
            if (self->m_auto_manage_requested && !self->m_abort) self->recalculate_auto_managed_torrents();
        }
        catch (std::exception const& e)
        {
            self->on_exception(e);
        }
        catch (...)
        {
            self->on_exception(std::runtime_error("unknown exception"));
        }
        self->m_auto_manage_pending = false;
    });
}

void session_impl::queue_tracker_request(tracker_request&& req, std::weak_ptr<request_callback> c)
{
    // Without listen sockets (issue 26) every request announces port 1 unless announce_port is set.
    int const announce_port = m_settings.get_int(settings_pack::announce_port);
    req.listen_port = static_cast<std::uint16_t>(announce_port != 0 ? announce_port : 1);
    if (req.ssl_ctx == nullptr) req.ssl_ctx = &m_ssl_ctx;
    m_tracker_manager.queue_request(m_io_context, std::move(req), m_settings, std::move(c));
}

void session_impl::set_peer_classes(peer_class_set* s, address const& a, peer_class_type_filter::socket_type_t st)
{
    std::uint32_t const mask = m_peer_class_type_filter.apply(st, m_peer_class_filter.access(a));
    for (peer_class_t i = 0; i < 32; ++i)
    {
        if ((mask & (std::uint32_t(1) << i)) == 0 || m_classes.at(i) == nullptr) continue;
        s->add_class(m_classes, i);
    }
}

bool session_impl::ignore_unchoke_slots_set(peer_class_set const& set) const
{
    for (int i = 0; i < set.num_classes(); ++i)
    {
        peer_class const* pc = m_classes.at(set.class_at(i));
        if (pc != nullptr && pc->ignore_unchoke_slots) return true;
    }
    return false;
}

int session_impl::copy_pertinent_channels(peer_class_set const& set, int channel, bandwidth_channel** dst, int max)
{
    int n = 0;
    for (int i = 0; i < set.num_classes() && n < max; ++i)
    {
        peer_class* pc = m_classes.at(set.class_at(i));
        if (pc == nullptr || pc->channel[channel].throttle() == 0) continue;
        dst[n++] = &pc->channel[channel];
    }
    return n;
}

int session_impl::use_quota_overhead(peer_class_set& set, int amount_down, int amount_up)
{
    int ret = 0;
    for (int i = 0; i < set.num_classes(); ++i)
    {
        peer_class* pc = m_classes.at(set.class_at(i));
        if (pc == nullptr) continue;
        auto& up = pc->channel[0];
        auto& down = pc->channel[1];
        down.use_quota(amount_down);
        up.use_quota(amount_up);
        if (down.throttle() > 0 && down.throttle() < amount_down) ret |= 2;
        if (up.throttle() > 0 && up.throttle() < amount_up) ret |= 1;
    }
    return ret;
}

bandwidth_manager* session_impl::get_bandwidth_manager(int channel)
{
    return channel == 1 ? &m_download_rate : &m_upload_rate;
}

void session_impl::sent_bytes(int bytes_payload, int bytes_protocol)
{
    m_stats_counters.inc_stats_counter(counters::sent_bytes, bytes_payload + bytes_protocol);
    m_stats_counters.inc_stats_counter(counters::sent_payload_bytes, bytes_payload);
    m_stat[upload_payload].add(bytes_payload);
    m_stat[upload_protocol].add(bytes_protocol);
}

void session_impl::received_bytes(int bytes_payload, int bytes_protocol)
{
    m_stats_counters.inc_stats_counter(counters::recv_bytes, bytes_payload + bytes_protocol);
    m_stats_counters.inc_stats_counter(counters::recv_payload_bytes, bytes_payload);
    m_stat[download_payload].add(bytes_payload);
    m_stat[download_protocol].add(bytes_protocol);
}

void session_impl::trancieve_ip_packet(int bytes, bool ipv6)
{
    int const header = ipv6 ? 60 : 40;
    int const payload = 1500 - header;
    int const packets = std::max(1, (bytes + payload - 1) / payload);
    int const overhead = packets * header;
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stats_counters.inc_stats_counter(counters::recv_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
    m_stat[download_ip_protocol].add(overhead);
}

void session_impl::sent_syn(bool ipv6)
{
    int const overhead = ipv6 ? 60 : 40;
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
}

void session_impl::received_synack(bool ipv6)
{
    int const overhead = ipv6 ? 60 : 40;
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stats_counters.inc_stats_counter(counters::recv_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
    m_stat[download_ip_protocol].add(overhead);
}

void session_impl::announce_lsd(sha1_hash const&, int) {}
void session_impl::prioritize_lsd(std::weak_ptr<torrent>) {}

void session_impl::inc_boost_connections()
{
    ++m_boost_connections;
    m_stats_counters.inc_stats_counter(counters::boost_connection_attempts, 1);
}

torrent* session_impl::find_encrypted_torrent(sha1_hash const&, sha1_hash const&) { return nullptr; }

void session_impl::add_dht_node(boost::asio::ip::udp::endpoint const& n)
{
    constexpr std::size_t max_pending = 200;
    if (m_dht_nodes.size() < max_pending)
        m_dht_nodes.push_back(n);
    else
        m_dht_nodes[random(max_pending - 1)] = n;
}

int session_impl::external_udp_port(address const&) const { return -1; }

void session_impl::prioritize_dht(std::weak_ptr<torrent>) {}

namespace {
// floor(log2(size / 8)), 0 to 17.
int buffer_bucket(int size)
{
    auto const eighths = std::uint32_t(size) >> 3;
    return std::clamp(int(std::bit_width(eighths)) - 1, 0, 17);
}
} // namespace

void session_impl::received_buffer(int size)
{
    m_stats_counters.inc_stats_counter(counters::socket_recv_size3 + buffer_bucket(size), 1);
}

void session_impl::sent_buffer(int size)
{
    m_stats_counters.inc_stats_counter(counters::socket_send_size3 + buffer_bucket(size), 1);
}

// Work of subsystems that have no state here yet: nothing to do.
void session_impl::recalculate_unchoke_slots() { m_last_choke = clock_type::now(); }
void session_impl::recalculate_optimistic_unchoke_slots() {}
void session_impl::recalculate_auto_managed_torrents() { m_last_auto_manage = clock_type::now(); }
void session_impl::try_connect_more_peers() {}
void session_impl::reopen_listen_sockets(bool) {}

} // namespace quillon::aux
