// Starting and stopping the session's DHT, and the routers and nodes it bootstraps from.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/interface_lists.hpp"
#include "quillon/aux/random.hpp"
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
constexpr int state_token_limit = 2000000;

} // namespace

bool session_impl::dht_socket(listen_socket_t const& ls)
{
    return ls.ssl != transport::ssl && !(ls.flags & listen_socket_flags::local_network);
}

void session_impl::update_dht()
{
    if (!m_settings.get_bool(settings_pack::enable_dht))
    {
        stop_dht();
        return;
    }
    if (!m_settings.get_str(settings_pack::dht_bootstrap_nodes).empty() && m_dht_router_nodes.empty())
        update_dht_bootstrap_nodes();
    else
        start_dht();
}

void session_impl::start_dht()
{
    stop_dht();
    if (!m_settings.get_bool(settings_pack::enable_dht)) return;
    if (m_outstanding_router_lookups > 0)
    {
        session_log("not starting DHT, outstanding router lookups: %d", m_outstanding_router_lookups);
        return;
    }
    if (m_abort)
    {
        session_log("not starting DHT, aborting");
        return;
    }
    session_log("starting DHT, running: %s, router lookups: %d", m_dht ? "true" : "false",
                m_outstanding_router_lookups);

    // An empty constructor throws bad_function_call, as the host asked for none.
    m_dht_storage = m_dht_storage_constructor(m_settings);
    m_dht = std::make_shared<dht::dht_tracker>(
        static_cast<dht::dht_observer*>(this), m_io_context,
        [this](listen_socket_handle const& s, udp::endpoint const& ep, std::span<char const> p, error_code& ec,
               udp_send_flags_t flags) { send_udp_packet_listen(s, ep, p, ec, flags); },
        m_settings, m_stats_counters, *m_dht_storage, dht::dht_state(m_dht_state));

    for (auto const& ls : m_listen_sockets)
        if (dht_socket(*ls)) m_dht->new_socket(listen_socket_handle(ls));
    for (udp::endpoint const& ep : m_dht_router_nodes) m_dht->add_router_node(ep);
    for (udp::endpoint const& ep : m_dht_nodes) m_dht->add_node(ep);
    std::vector<udp::endpoint>().swap(m_dht_nodes);

    m_dht->start([weak_self = weak_from_this()](dht::nodes_with_tokens const&) {
        auto const self = weak_self.lock();
        if (self && self->m_alerts.should_post<dht_bootstrap_alert>())
            self->m_alerts.emplace_alert<dht_bootstrap_alert>();
    });
}

void session_impl::start_dht(entry const& startup_state)
{
    m_settings.set_bool(settings_pack::enable_dht, true);
    std::vector<char> buffer;
    bencode(buffer, startup_state);
    error_code ec;
    bdecode_node const node = bdecode(buffer, ec, nullptr, state_depth_limit, state_token_limit);
    if (ec) return;
    m_dht_state = dht::read_dht_state(node);
    start_dht();
}

void session_impl::stop_dht()
{
    session_log("about to stop DHT, running: %s", m_dht ? "true" : "false");
    if (m_dht)
    {
        m_dht->stop();
        m_dht.reset();
    }
    m_dht_storage.reset();
}

void session_impl::update_dht_bootstrap_nodes()
{
    if (!m_settings.get_bool(settings_pack::enable_dht)) return;
    std::string const& list = m_settings.get_str(settings_pack::dht_bootstrap_nodes);
    std::vector<std::pair<std::string, int>> const routers = parse_comma_separated_string_port(list);
    if (!list.empty() && routers.empty()) session_log("ERROR: failed to parse DHT bootstrap list: %s", list.c_str());
    for (auto const& router : routers) add_dht_router(router);
}

void session_impl::add_dht_router(std::pair<std::string, int> const& node)
{
    if (!valid_port(node.second)) return;
    ++m_outstanding_router_lookups;
    // Abortable, so that the session's shutdown cancels it.
    m_host_resolver.async_resolve(
        node.first, resolve_abortable,
        [self = shared_from_this(), port = node.second](error_code const& ec, std::vector<address> const& addresses) {
            self->on_dht_router_name_lookup(ec, addresses, port);
        });
}

void session_impl::on_dht_router_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port)
{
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
            if (m_dht) m_dht->add_router_node(ep);
            m_dht_router_nodes.push_back(ep);
        }
    }
    if (m_outstanding_router_lookups == 0) start_dht();
}

void session_impl::add_dht_node_name(std::pair<std::string, int> const& node)
{
    if (!valid_port(node.second)) return;
    m_host_resolver.async_resolve(
        node.first, resolve_abortable,
        [self = shared_from_this(), port = node.second](error_code const& ec, std::vector<address> const& addresses) {
            self->on_dht_name_lookup(ec, addresses, port);
        });
}

void session_impl::on_dht_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port)
{
    if (ec)
    {
        post_dht_error(ec);
        return;
    }
    for (address const& a : addresses) add_dht_node(udp::endpoint(a, std::uint16_t(port)));
}

void session_impl::post_dht_error(error_code const& ec)
{
    if (m_alerts.should_post<dht_error_alert>())
        m_alerts.emplace_alert<dht_error_alert>(operation_t::hostname_lookup, ec);
}

void session_impl::add_dht_node(udp::endpoint const& n)
{
    if (m_dht)
    {
        m_dht->add_node(n);
        return;
    }
    constexpr std::size_t max_pending = 200;
    if (m_dht_nodes.size() < max_pending)
        m_dht_nodes.push_back(n);
    else
        m_dht_nodes[random(max_pending - 1)] = n;
}

} // namespace quillon::aux
