// Starting and stopping the session's DHT, and the routers and nodes it bootstraps from.
#include "quillon/aux/session_dht.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/interface_lists.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/dht_alerts.hpp"
#include "quillon/kademlia/dht_tracker.hpp"

namespace quillon::aux {

using boost::asio::ip::udp;

namespace {

// A port that does not fit would name another node.
bool valid_port(int port) { return port >= 0 && port <= 65535; }

// A saved state comes from the host: its decoding is bounded.
constexpr int state_depth_limit = 100;
// If decoding reports an error, start_dht gives up on the saved state and returns.
constexpr int state_token_limit = 2000000;

} // namespace

// Brings the DHT in line with the settings. When bootstrap names are set but no router is known
// yet, only the name lookups begin here, and the last one to finish calls start_dht. Otherwise the
// DHT starts right away.
void session_dht::update_dht()
{
    session_settings const& settings = m_ses.settings();
    if (!settings.get_bool(settings_pack::enable_dht))
    {
        stop_dht();
        return;
    }
    if (!settings.get_str(settings_pack::dht_bootstrap_nodes).empty() && m_dht_router_nodes.empty())
        update_dht_bootstrap_nodes();
    else
        start_dht();
}

void session_dht::start_dht()
{
    // A start is always a restart. The old DHT is stopped before the checks below, so a call that
    // returns early leaves none running.
    stop_dht();
    if (!m_ses.settings().get_bool(settings_pack::enable_dht)) return;
    // The last router lookup calls start_dht again, so returning here only postpones the start.
    if (m_outstanding_router_lookups > 0)
    {
        m_ses.session_log("not starting DHT, outstanding router lookups: %d", m_outstanding_router_lookups);
        return;
    }
    if (m_ses.is_aborted())
    {
        m_ses.session_log("not starting DHT, aborting");
        return;
    }
    m_ses.session_log("starting DHT, running: %s, router lookups: %d", m_dht ? "true" : "false",
                      m_outstanding_router_lookups);

    // An empty constructor throws bad_function_call, as the host asked for none.
    m_dht_storage = m_dht_storage_constructor(m_ses.settings());
    // The tracker receives the storage by reference, so the storage is created first and must
    // outlive it. The state is passed as a copy, which keeps m_dht_state for a later restart.
    m_dht = std::make_shared<dht::dht_tracker>(
        static_cast<dht::dht_observer*>(&m_host), m_ses.get_context(),
        [&host = m_host](listen_socket_handle const& s, udp::endpoint const& ep, std::span<char const> p,
                         error_code& ec, udp_send_flags_t flags) { host.send_udp_packet_listen(s, ep, p, ec, flags); },
        m_ses.settings(), m_ses.stats_counters(), *m_dht_storage, dht::dht_state(m_dht_state));

    // Sockets, routers and waiting nodes are handed over before start is called, so they are in
    // place when the bootstrap begins.
    for (auto const& ls : m_host.listen_sockets()) socket_opened(ls);
    for (udp::endpoint const& ep : m_dht_router_nodes) m_dht->add_router_node(ep);
    for (udp::endpoint const& ep : m_dht_nodes) m_dht->add_node(ep);
    // Swapping with an empty vector also frees the memory. The router list is kept, as a restart
    // needs it again.
    std::vector<udp::endpoint>().swap(m_dht_nodes);

    m_dht->start([weak_ses = m_host.weak_session()](dht::nodes_with_tokens const&) {
        auto const ses = weak_ses.lock();
        if (ses && ses->alerts().should_post<dht_bootstrap_alert>()) ses->alerts().emplace_alert<dht_bootstrap_alert>();
    });
}

void session_dht::start_dht(entry const& startup_state)
{
    std::vector<char> buffer;
    // read_dht_state takes a decoded node and not an entry, so the state is encoded and decoded
    // again. If that fails, a DHT that is already running carries on and the earlier state stays
    // in place.
    bencode(buffer, startup_state);
    error_code ec;
    bdecode_node const node = bdecode(buffer, ec, nullptr, state_depth_limit, state_token_limit);
    if (ec) return;
    m_dht_state = dht::read_dht_state(node);
    start_dht();
}

void session_dht::stop_dht()
{
    m_ses.session_log("about to stop DHT, running: %s", m_dht ? "true" : "false");
    if (m_dht)
    {
        m_dht->stop();
        m_dht.reset();
    }
    // The storage goes last because the tracker was built with a reference to it.
    m_dht_storage.reset();
}

void session_dht::update_dht_bootstrap_nodes()
{
    session_settings const& settings = m_ses.settings();
    if (!settings.get_bool(settings_pack::enable_dht)) return;
    std::string const& list = settings.get_str(settings_pack::dht_bootstrap_nodes);
    std::vector<std::pair<std::string, int>> const routers = parse_comma_separated_string_port(list);
    if (!list.empty() && routers.empty())
        m_ses.session_log("ERROR: failed to parse DHT bootstrap list: %s", list.c_str());
    for (auto const& router : routers) add_dht_router(router);
}

void session_dht::add_dht_router(std::pair<std::string, int> const& node)
{
    // This check comes before the count is raised; otherwise a rejected port would leave a lookup
    // that never finishes, and start_dht would keep waiting for it.
    if (!valid_port(node.second)) return;
    // Each lookup is counted before it begins, and its handler takes the count back down. The
    // handler also holds the session, so this object is still there when it runs.
    ++m_outstanding_router_lookups;
    // Abortable, so that the session's shutdown cancels it.
    m_ses.get_resolver().async_resolve(node.first, resolve_abortable,
                                       [ses = m_host.shared_session(), this, port = node.second](
                                           error_code const& ec, std::vector<address> const& addresses) {
                                           on_dht_router_name_lookup(ec, addresses, port);
                                       });
}

void session_dht::on_dht_router_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port)
{
    // Failed lookups are counted down as well, so one bad name cannot hold up the start. With
    // three lookups pending and one failing, the count goes 3, 2, 1, 0, and start_dht runs once,
    // with the addresses of the other two.
    --m_outstanding_router_lookups;
    if (ec)
    {
        post_dht_error(ec);
    }
    else
    {
        for (address const& a : addresses)
        {
            udp::endpoint const ep(a, std::uint16_t(port));
            // A running DHT learns of the router at once, and the list keeps it for the next
            // start.
            if (m_dht) m_dht->add_router_node(ep);
            m_dht_router_nodes.push_back(ep);
        }
    }
    if (m_outstanding_router_lookups == 0) start_dht();
}

// These lookups are not counted, so the DHT does not wait for them; a node resolved before the
// start is kept by add_dht_node.
void session_dht::add_dht_node_name(std::pair<std::string, int> const& node)
{
    if (!valid_port(node.second)) return;
    m_ses.get_resolver().async_resolve(
        node.first, resolve_abortable,
        [ses = m_host.shared_session(), this, port = node.second](
            error_code const& ec, std::vector<address> const& addresses) { on_dht_name_lookup(ec, addresses, port); });
}

void session_dht::on_dht_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port)
{
    if (ec)
    {
        post_dht_error(ec);
        return;
    }
    for (address const& a : addresses) add_dht_node(udp::endpoint(a, std::uint16_t(port)));
}

void session_dht::post_dht_error(error_code const& ec)
{
    alert_manager& alerts = m_ses.alerts();
    if (alerts.should_post<dht_error_alert>()) alerts.emplace_alert<dht_error_alert>(operation_t::hostname_lookup, ec);
}

void session_dht::add_dht_node(udp::endpoint const& n)
{
    if (m_dht)
    {
        m_dht->add_node(n);
        return;
    }
    // Before the DHT runs, up to 200 nodes wait for start_dht to take them. Once the list is full,
    // a new node overwrites a randomly chosen one, so the list stops growing but still takes in
    // later nodes. The index has to lie between 0 and 199.
    constexpr std::size_t max_pending = 200;
    if (m_dht_nodes.size() < max_pending)
        m_dht_nodes.push_back(n);
    else
        m_dht_nodes[random(max_pending - 1)] = n;
}

} // namespace quillon::aux
