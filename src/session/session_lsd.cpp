// Local service discovery's view of the session: peers found, announces queued and its log.
#include "quillon/aux/session_impl.hpp"

#include "quillon/log_alerts.hpp"

namespace quillon::aux {

void session_impl::on_lsd_peer(boost::asio::ip::tcp::endpoint const&, sha1_hash const&) {}

bool session_impl::should_log_lsd() const { return should_log(); }

void session_impl::log_lsd(char const* msg) const
{
    if (should_log_lsd()) m_alerts.emplace_alert<log_alert>(msg);
}

void session_impl::announce_lsd(sha1_hash const&, int) {}

void session_impl::prioritize_lsd(std::weak_ptr<torrent>) {}

} // namespace quillon::aux
