// The session's IP filter: set whole or grown by a ban, and handed to every torrent either way.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/torrent.hpp"
#include "quillon/session_error_alerts.hpp"

namespace quillon::aux {

void session_impl::set_ip_filter(std::shared_ptr<quillon::ip_filter> f)
{
    m_ip_filter = std::move(f);
    for (auto const& t : m_torrents) t->set_ip_filter(m_ip_filter);
}

quillon::ip_filter const& session_impl::get_ip_filter()
{
    if (!m_ip_filter) m_ip_filter = std::make_shared<quillon::ip_filter>();
    return *m_ip_filter;
}

void session_impl::ban_ip(boost::asio::ip::address addr)
{
    if (!m_ip_filter) m_ip_filter = std::make_shared<quillon::ip_filter>();
    m_ip_filter->add_rule(addr, addr, quillon::ip_filter::blocked);
    if (m_alerts.should_post<ip_ban_alert>()) m_alerts.emplace_alert<ip_ban_alert>(addr);
    for (auto const& t : m_torrents) t->set_ip_filter(m_ip_filter);
}

} // namespace quillon::aux
