// Building the proxy record from settings.
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/session_settings.hpp"

namespace quillon::aux {

namespace {

// Copies the proxy settings into a proxy_settings record, using one template for both constructors
// because a settings_pack and the locked store offer the same getters; settings a pack lacks come
// out as their defaults.
template <class Settings>
void read_proxy(proxy_settings& p, Settings const& s)
{
    p.hostname = s.get_str(settings_pack::proxy_hostname);
    p.username = s.get_str(settings_pack::proxy_username);
    p.password = s.get_str(settings_pack::proxy_password);
    p.type = static_cast<std::uint8_t>(s.get_int(settings_pack::proxy_type));
    p.port = static_cast<std::uint16_t>(s.get_int(settings_pack::proxy_port));
    p.proxy_hostnames = s.get_bool(settings_pack::proxy_hostnames);
    p.proxy_peer_connections = s.get_bool(settings_pack::proxy_peer_connections);
    p.proxy_tracker_connections = s.get_bool(settings_pack::proxy_tracker_connections);
    p.send_host_in_connect = s.get_bool(settings_pack::proxy_send_host_in_connect);
}

} // namespace

proxy_settings::proxy_settings(settings_pack const& settings) { read_proxy(*this, settings); }

proxy_settings::proxy_settings(session_settings const& settings)
{
    // One lock covers the whole read, so a concurrent change cannot pair the old hostname with a
    // new port or password.
    settings.run_locked([this](session_settings_single_thread const& store) { read_proxy(*this, store); });
}

} // namespace quillon::aux
