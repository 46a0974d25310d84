// The proxy configuration as one record, read from a settings pack or the live settings.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {
class settings_pack;
}

namespace quillon::aux {

class session_settings;

struct proxy_settings
{
    proxy_settings() = default;
    explicit proxy_settings(settings_pack const& settings);
    // Reads all nine settings under one lock, so the record is never half old, half new.
    explicit proxy_settings(session_settings const& settings);

    std::string hostname;
    std::string username;
    std::string password;
    std::uint8_t type = 0; // settings_pack::proxy_type_t
    std::uint16_t port = 0;
    bool proxy_hostnames = true;
    bool proxy_peer_connections = true;
    bool proxy_tracker_connections = true;
    bool send_host_in_connect = false;
};

} // namespace quillon::aux
