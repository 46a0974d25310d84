// URL splitting with fixed rules, tracker-URL checks, origins and redirect resolution.
#include "quillon/parse_url.hpp"

#include "quillon/aux/string_util.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace quillon {

namespace {

using aux::string_begins_no_case;
using aux::string_equal_no_case;

// Splits URLs into protocol, credentials, host, port and path, and answers questions about them.
// parse_url_components does the splitting and reports through ec, which it writes on failure
// alone, so callers start with a fresh one. Tracker checks, the i2p test, host/port extraction and
// redirect resolution build on it, and same_origin compares two host/port results.
// url_base_and_path merely cuts the text and checks neither host nor port.
constexpr auto npos = std::string_view::npos;

bool is_host_char(char c, bool bracketed)
{
    if ((c >= '0' && c <= '9') || aux::is_letter(c) || c == '-' || c == '.') return true;
    return bracketed && (c == ':' || c == '%' || c == '_' || c == '~');
}

// A port is decimal digits only, at most 65535: a larger one, narrowed to 16 bits where it is
// used, would reach another port.
bool parse_port(std::string_view text, int& port)
{
    if (text.empty()) return false;
    int value = 0;
    for (char const c : text)
    {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Checking after each digit keeps value small enough that the next multiplication fits an
        // int. "65536" passes as 6553 and fails on its last digit; port is written only once the
        // whole text is accepted.
        if (value > std::numeric_limits<std::uint16_t>::max()) return false;
    }
    port = int(value);
    return true;
}

} // namespace

url_components parse_url_components(std::string_view url, error_code& ec)
{
    auto fail = [&ec](errors::error_code_enum e) {
        ec = e;
        return url_components{};
    };

    auto const start = std::find_if_not(url.begin(), url.end(), aux::is_whitespace);
    url.remove_prefix(std::size_t(start - url.begin()));

    auto const colon = url.find(':');
    if (colon == npos || url.substr(colon + 1, 2) != "//") return fail(errors::unsupported_url_protocol);

    url_components result;
    result.protocol = url.substr(0, colon);

    std::size_t const authority = colon + 3;
    // The authority ends at the first '/', '?' or '#'. Later positions are compared with end, so
    // that a ':' or '@' in the path or query is not taken for a port or credentials.
    std::size_t const end = std::min(url.find_first_of("/?#", authority), url.size());
    std::size_t const at = url.find('@', authority);
    std::size_t const first_colon = url.find(':', authority);

    // A user name without a password is not taken as credentials: its '@' stays in the host.
    std::size_t host_start = authority;
    if (at != npos && first_colon != npos && first_colon < at && at < end)
    {
        result.auth = url.substr(authority, at - authority);
        host_start = at + 1;
    }

    std::size_t port_separator = npos;
    bool const bracketed = host_start < url.size() && url[host_start] == '[';
    if (bracketed)
    {
        // The bracket is searched for beyond end too, but a host reaching that far contains '/',
        // '?' or '#' and fails the character check below.
        auto const close = url.find(']', host_start);
        if (close == npos) return fail(errors::expected_close_bracket_in_address);
        result.hostname = url.substr(host_start + 1, close - host_start - 1);
        port_separator = url.find(':', close);
    }
    else
    {
        port_separator = url.find(':', host_start);
        result.hostname = url.substr(host_start, std::min(port_separator, end) - host_start);
    }

    if (result.hostname.empty() || !std::all_of(result.hostname.begin(), result.hostname.end(), [bracketed](char c) {
            return is_host_char(c, bracketed);
        }))
        return fail(errors::invalid_hostname);

    if (port_separator < end && !parse_port(url.substr(port_separator + 1, end - port_separator - 1), result.port))
        return fail(errors::invalid_port);

    std::string_view const path = url.substr(end);
    if (path.empty() || path.front() == '?' || path.front() == '#') result.path = '/';
    result.path += path;
    return result;
}

bool validate_tracker_url(std::string_view url)
{
    if (url.empty()) return false;
    bool const has_control_byte = std::any_of(url.begin(), url.end(), [](char c) {
        // Where char is signed, bytes above 127 would be negative and count as control bytes
        // without this cast. The check comes before parsing because the parser skips leading
        // whitespace.
        auto const b = static_cast<unsigned char>(c);
        return b <= 32 || b == 127;
    });
    if (has_control_byte) return false;

    static constexpr std::array<std::string_view, 5> schemes = {"http://", "https://", "wss://", "ws://", "udp://"};
    if (std::none_of(schemes.begin(), schemes.end(), [url](auto s) { return string_begins_no_case(s, url); }))
        return false;

    error_code ec;
    parse_url_components(url, ec);
    return !ec;
}

bool is_idna(std::string_view hostname)
{
    while (!hostname.empty())
    {
        auto const [label, rest] = aux::split_string(hostname, '.');
        if (string_begins_no_case("xn--", label)) return true;
        hostname = rest;
    }
    return false;
}

bool is_i2p_url(std::string_view url)
{
    error_code ec;
    // The error can be ignored: a failed parse returns an empty hostname, which the length test
    // turns into false.
    auto const host = parse_url_components(url, ec).hostname;
    return host.size() >= 4 && aux::string_ends_with(host, ".i2p");
}

bool query_has_announce_key(std::string_view query)
{
    static constexpr std::array<std::string_view, 9> announce_keys = {
        "info_hash", "event", "port", "left", "key", "uploaded", "downloaded", "corrupt", "peer_id"};

    while (!query.empty())
    {
        auto const [parameter, rest] = aux::split_string(query, '&');
        auto const key = aux::split_string(parameter, '=').first;
        if (std::any_of(announce_keys.begin(), announce_keys.end(),
                        [key](auto k) { return string_equal_no_case(k, key); }))
            return true;
        query = rest;
    }
    return false;
}

url_host_port parse_url_host_port(std::string_view url)
{
    error_code ec;
    url_components parts = parse_url_components(url, ec);
    if (ec) parts.hostname.clear();

    url_host_port result;
    result.protocol = std::move(parts.protocol);
    result.hostname = std::move(parts.hostname);
    // A port of -1 means that the URL named none. Any protocol other than https then gets 80.
    result.port = parts.port != -1 ? parts.port : string_equal_no_case(result.protocol, "https") ? 443 : 80;
    return result;
}

bool same_origin(std::string_view a, std::string_view b)
{
    auto const first = parse_url_host_port(a);
    auto const second = parse_url_host_port(b);
    return !first.hostname.empty() && string_equal_no_case(first.protocol, second.protocol)
           && string_equal_no_case(first.hostname, second.hostname) && first.port == second.port;
}

std::pair<std::string, std::string> url_base_and_path(std::string_view url, error_code& ec)
{
    auto const colon = url.find(':');
    if (colon == npos || url.substr(colon + 1, 2) != "//")
    {
        ec = errors::unsupported_url_protocol;
        return {std::string(url), {}};
    }
    auto const slash = url.find('/', colon + 3);
    if (slash == npos) return {std::string(url), {}};
    return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

std::string resolve_relative_url(std::string_view referrer, std::string_view location)
{
    if (location.empty()) return std::string(referrer);

    error_code ec;
    parse_url_components(location, ec);
    if (!ec) return std::string(location);

    auto const scheme_end = referrer.find("://");
    if (referrer.size() < 3 || scheme_end == npos) return std::string(location);
    std::size_t const authority = scheme_end + 3;
    std::size_t const query = std::min(referrer.find_first_of("?#", authority), referrer.size());

    std::string_view base;
    switch (location.front())
    {
    case '/':
        // "//host/x" stays on this server: it is taken as a path.
        base = referrer.substr(0, std::min(referrer.find('/', authority), query));
        break;
    case '?': base = referrer.substr(0, query); break;
    // Unlike the other cases, a new fragment keeps the referrer's query.
    case '#': base = referrer.substr(0, referrer.find('#', authority)); break;
    default: {
        base = referrer.substr(0, query);
        auto const last_slash = base.rfind('/');
        if (last_slash > scheme_end + 2) base = base.substr(0, last_slash);
        std::string result(base);
        if (result.back() != '/') result += '/';
        result += location;
        return result;
    }
    }
    std::string result(base);
    result += location;
    return result;
}

} // namespace quillon
