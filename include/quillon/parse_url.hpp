// Splitting, checking and resolving URLs.
#pragma once

#include "quillon/error_code.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace quillon {

struct url_components
{
    std::string protocol; // the scheme as written, case kept
    std::string auth;     // "user:password", empty when absent
    std::string hostname; // an IPv6 literal without its brackets
    int port = -1;        // -1 when the URL gives none, else 0 to 65535
    std::string path;     // path, query and fragment; always starts with '/'
};

// Splits a URL with strict rules. A failure sets `ec` (unsupported_url_protocol,
// expected_close_bracket_in_address, invalid_hostname or invalid_port) and returns
// components that must not be used.
url_components parse_url_components(std::string_view url, error_code& ec);

// Whether a URL may be used as a tracker: http, https, ws, wss or udp, no control bytes
// or blanks, and it splits.
bool validate_tracker_url(std::string_view url);

// Whether any label of the host is an internationalised ("xn--") label.
bool is_idna(std::string_view hostname);

// Whether the URL's host ends in ".i2p" (case matters).
bool is_i2p_url(std::string_view url);

// Whether a tracker URL's own query already carries one of the keys of an announce.
bool query_has_announce_key(std::string_view query);

struct url_host_port
{
    std::string protocol;
    std::string hostname; // empty when the URL does not split
    int port = 80;        // 443 for https when the URL gives none, else 80
};

url_host_port parse_url_host_port(std::string_view url);

// Same scheme and host (ignoring ASCII case) and the same port after defaults.
bool same_origin(std::string_view a, std::string_view b);

// (scheme and authority, path from the first '/' on). Without "://" sets `ec` to
// unsupported_url_protocol and returns (url, empty).
std::pair<std::string, std::string> url_base_and_path(std::string_view url, error_code& ec);

// The absolute URL a redirect from `referrer` to `location` leads to.
std::string resolve_relative_url(std::string_view referrer, std::string_view location);

} // namespace quillon
