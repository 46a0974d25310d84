// The DHT's view of the session (its observer): its alerts and logs, and requests for plugins.
#include "quillon/aux/session_impl.hpp"

#include <cstdarg>

#include "quillon/dht_alerts.hpp"
#include "quillon/extensions.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::aux {

// Turns what the DHT reports into alerts and offers its incoming requests to the plugins. Text
// logs and packets pass through should_log, which ignores the module, so one alert category
// switches them all together; the other events ask the alert manager about their own alert type
// first.
bool session_impl::should_log(module_t) const { return bool(m_alerts.alert_mask() & alert_category::dht_log); }

// Unlike session_log, this lets a failure to post reach the caller.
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
        // The argument list has to be ended on this path too, since the rethrow skips the va_end
        // below.
        va_end(args);
        throw;
    }
    va_end(args);
}

void session_impl::log_packet(message_direction_t dir, std::span<char const> pkt,
                              boost::asio::ip::udp::endpoint const& node)
{
    // The module named here makes no difference to the answer; packets appear whenever DHT logging
    // is on.
    if (!should_log(dht_logger::node)) return;
    m_alerts.emplace_alert<dht_pkt_alert>(
        pkt, dir == incoming_message ? dht_pkt_alert::incoming : dht_pkt_alert::outgoing, node);
}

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
    // Extensions are asked in order, and the first to return true ends the search with its
    // response. A result of false means none of them took the request.
    for (auto const& ext : m_ses_extensions_dht_request)
        if (ext->on_dht_request(query, source, message, response)) return true;
    return false;
}

} // namespace quillon::aux
