// Settings packs the tests start sessions and settings stores from.
#pragma once

#include <cstdint>
#include <string>

#include "quillon/alert.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::test {

// No DHT (nor its public routers), local discovery, port mapping, address watching or STUN server;
// loopback only.
// The tests' network namespace stops anything else anyway: this keeps them quiet.
inline settings_pack loopback_settings()
{
    settings_pack p;
    p.set_str(settings_pack::dht_bootstrap_nodes, "");
    p.set_str(settings_pack::webtorrent_stun_server, "");
    p.set_bool(settings_pack::enable_dht, false);
    p.set_bool(settings_pack::enable_lsd, false);
    p.set_bool(settings_pack::enable_upnp, false);
    p.set_bool(settings_pack::enable_natpmp, false);
    p.set_bool(settings_pack::enable_ip_notifier, false);
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0");
    return p;
}

// The same, with every alert.
inline settings_pack quiet_settings()
{
    settings_pack p = loopback_settings();
    p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::all)));
    return p;
}

// Every alert but the logs: their flood overflows the queue and drops what a test counts, such as
// one alert per piece.
inline settings_pack quiet_settings_without_logs()
{
    settings_pack p = loopback_settings();
    auto const logs = alert_category::session_log | alert_category::torrent_log | alert_category::peer_log
                      | alert_category::dht_log | alert_category::port_mapping_log | alert_category::picker_log;
    p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::all & ~logs)));
    return p;
}

// A DHT node on loopback from the first pack on: it bootstraps from `routers` only (other sessions'
// 127.0.0.1 ports, or none), and takes many nodes of one address, which loopback sessions share.
inline settings_pack dht_loopback_settings(std::string const& routers)
{
    settings_pack p = quiet_settings_without_logs();
    p.set_str(settings_pack::dht_bootstrap_nodes, routers);
    p.set_bool(settings_pack::enable_dht, true);
    p.set_bool(settings_pack::dht_restrict_routing_ips, false);
    p.set_bool(settings_pack::dht_restrict_search_ips, false);
    p.set_int(settings_pack::dht_block_ratelimit, 100000);
    return p;
}

} // namespace quillon::test
