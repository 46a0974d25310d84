// The session's engine: construction, start-up, shutdown, plugins, pausing and what has no concern
// of its own yet. Each concern of the engine-facing interface has a file of its own beside this one.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/version.hpp"

#include <pthread.h>

namespace quillon::aux {

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address;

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

utp_socket_manager::send_function send_utp_function(session_impl& ses)
{
    return
        [&ses](std::weak_ptr<utp_socket_interface> s, boost::asio::ip::udp::endpoint const& ep, std::span<char const> p,
               error_code& ec, udp_send_flags_t flags) { ses.send_udp_packet(s, ep, p, ec, flags); };
}

alert_category_t mask_setting(session_settings const& s)
{
    return alert_category_t(static_cast<std::uint32_t>(s.get_int(settings_pack::alert_mask)));
}

} // namespace

int max_open_files() { return 10000; }

void set_thread_name(char const* name)
{
    // The kernel takes at most 15 bytes and a terminator.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%s", name);
    pthread_setname_np(pthread_self(), buf);
}

session_impl::session_impl(boost::asio::io_context& ios, settings_pack const& pack, disk_io_constructor_type disk_io,
                           session_flags_t flags)
    : m_settings(pack),
      m_io_context(ios),
      m_ssl_ctx(std::make_shared<boost::asio::ssl::context>(make_ssl_context(boost::asio::ssl::context::tls_client))),
      m_peer_ssl_ctx(make_ssl_context(boost::asio::ssl::context::tls)),
      m_alerts(m_settings.get_int(settings_pack::alert_queue_size), mask_setting(m_settings)),
      m_disk_thread((disk_io ? disk_io : default_disk_io_constructor)(ios, m_settings, m_stats_counters)),
      m_host_resolver(ios),
      m_tracker_manager(
          [this](listen_socket_handle const& s, boost::asio::ip::udp::endpoint const& ep, std::span<char const> p,
                 error_code& ec, udp_send_flags_t flags) { send_udp_packet_listen(s, ep, p, ec, flags); },
          [this](listen_socket_handle const& s, char const* host, int port, std::span<char const> p, error_code& ec,
                 udp_send_flags_t flags) { send_udp_packet_hostname_listen(s, host, port, p, ec, flags); },
          m_stats_counters, m_host_resolver, m_settings, *this),
      m_work(boost::asio::make_work_guard(ios)),
      m_created(clock_type::now()),
      m_last_tick(m_created),
      m_last_second_tick(m_created - 900ms),
      m_last_choke(m_created),
      m_last_auto_manage(m_created),
      m_session_dht(*this, *this, ios),
      m_utp_socket_manager(send_utp_function(*this), incoming_utp_socket_factory([this](polymorphic_socket s) {
                               incoming_connection(std::move(s));
                           }),
                           ios, m_settings, m_stats_counters),
      m_ssl_utp_socket_manager(send_utp_function(*this), incoming_utp_socket_factory([this](polymorphic_socket s) {
                                   on_incoming_utp_ssl(std::move(s));
                               }),
                               ios, m_settings, m_stats_counters, &m_peer_ssl_ctx),
      m_session_i2p(*this, *this, ios),
      m_timer(ios),
      m_paused(bool(flags & session_flags::paused)),
      m_session_lsd(*this, *this, ios)
{
    for (auto* utp : {&m_utp_socket_manager, &m_ssl_utp_socket_manager})
        utp->set_batch_send([this](std::weak_ptr<utp_socket_interface> const& s,
                                   boost::asio::ip::udp::endpoint const& ep,
                                   std::span<std::span<char const> const> datagrams, error_code& ec,
                                   udp_send_flags_t f) { return send_udp_packets(s, ep, datagrams, ec, f); });
    // The pack the session starts with is checked as every later pack is.
    validate_settings();
    sanitize_settings();
}

session_impl::~session_impl()
{
    // Nothing reaches the host from here on.
    m_alerts.set_alert_mask({});
    m_alerts.set_notify_function({});
    m_connections.clear();
    // Only when the session never ran its abort.
    empty_download_queue();
    for (auto const& t : m_torrents)
    {
        try
        {
            t->release_on_shutdown();
            t->abort();
        }
        catch (...)
        {
            // Going anyway.
        }
    }
    m_torrents.clear();
    close_bandwidth_and_disk();
}

void session_impl::start_session()
{
    session_log("start session");

    disable_old_protocols(*m_ssl_ctx);
    error_code ec;
    m_ssl_ctx->set_default_verify_paths(ec);
    if (ec) session_log("SSL set_default verify_paths failed: %s", ec.message().c_str());

    // Peers use self-signed certificates checked by the torrent, not by the library.
    m_peer_ssl_ctx.set_verify_mode(boost::asio::ssl::verify_none);
    disable_old_protocols(m_peer_ssl_ctx);
    ssl::set_server_name_callback(m_peer_ssl_ctx.native_handle(), &session_impl::on_server_name, this, ec);
    if (ec) throw system_error(ec);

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
    // The loop's first handler runs on the thread that runs the loop.
    m_network_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    try
    {
        session_log(" *** session thread init");
        // Queued: it runs after init returns.
        boost::asio::post(m_io_context,
                          [self = shared_from_this()] { self->wrap(&session_impl::on_tick, error_code()); });
        session_log(" done starting session");
        recalculate_unchoke_slots();
        run_all_setting_updates(*this);
        m_started_settings = true;
        // The TLS copies a non-zero ssl_listen added to listen_interfaces after it was parsed.
        if (m_settings.get_int(settings_pack::ssl_listen) != 0) update_listen_interfaces();
        // A DHT the settings started has no listen socket yet: the sockets would reach it after its
        // start had spent the saved node ids and nodes on no node. It starts again once they are open.
        bool const restart_dht = has_dht();
        if (restart_dht) stop_dht();
        reopen_listen_sockets(false);
        if (restart_dht) start_dht();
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
            session_log("abort: %s failed: %s", what, e.what());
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
    m_session_i2p.close_i2p();
    if (m_ip_notifier)
    {
        step("cancel ip notifier", [this] { m_ip_notifier->cancel(); });
        m_ip_notifier.reset();
    }
    step("stop local discovery", [this] { stop_lsd(); });
    step("stop UPnP", [this] { stop_upnp(); });
    step("stop NAT-PMP", [this] { stop_natpmp(); });
    step("stop DHT", [this] { stop_dht(); });
    m_session_dht.cancel_announces();
    m_session_lsd.cancel_announces();

    // Their handshakes then complete with an error and drop them.
    for (auto const& pending : m_pending_ssl_sockets)
        step("close pending TLS socket", [&] {
            error_code ignore;
            pending.second.socket->close(ignore);
        });
    m_session_i2p.close_i2p_accept();

    session_log(" aborting all torrents (%d)", int(m_torrents.size()));
    empty_download_queue();
    for (auto const& t : m_torrents) step("torrent abort", [&t] { t->abort(); });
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

    // Last, so that the stopped announces and the connections' goodbyes above still had them.
    for (auto const& ls : m_listen_sockets)
        step("close listen socket", [&ls] {
            error_code ignore;
            if (ls->acceptor) ls->acceptor->close(ignore);
            if (ls->udp) ls->udp->sock.close();
        });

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
        session_log("abort: disk abort failed: %s", e.what());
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
    m_network_thread.store(std::thread::id(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(m_sync_mutex);
    m_loop_finished.store(true, std::memory_order_release);
    m_sync_cond.notify_all();
}

bool session_impl::is_network_thread() const noexcept
{
    // A test may poll the loop that it later hands to a thread of its own: any thread inside the
    // loop is its owner then.
    std::thread::id const owner = m_network_thread.load(std::memory_order_relaxed);
    return owner == std::thread::id() || owner == std::this_thread::get_id()
           || m_io_context.get_executor().running_in_this_thread();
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

void session_impl::deferred_submit_jobs()
{
    // Every disk job the torrents and connections queue passes here.
    QUILLON_ASSERT_NETWORK_THREAD(*this);
    if (m_deferred_submit_disk_jobs) return;
    m_deferred_submit_disk_jobs = true;
    boost::asio::post(m_io_context, make_handler(
                                        [self = shared_from_this()] {
                                            self->m_deferred_submit_disk_jobs = false;
                                            self->m_disk_thread->submit_jobs();
                                        },
                                        m_submit_handler_storage, *this));
}

} // namespace quillon::aux
