// Parses arbitrary text as URLs: components, host and port, tracker checks, and a relative
// location resolved against a referrer (the input split at its first newline).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/parse_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    error_code ec;
    url_components const parts = parse_url_components(text, ec);
    // A port that does not fit 16 bits would reach another port where it is used.
    if (!ec && (parts.port < -1 || parts.port > 65535)) std::abort();
    parse_url_host_port(text);
    url_base_and_path(text, ec);
    validate_tracker_url(text);
    is_idna(text);
    is_i2p_url(text);
    query_has_announce_key(text);

    auto const newline = text.find('\n');
    std::string_view const referrer = text.substr(0, newline);
    std::string_view const location = newline == std::string_view::npos ? text : text.substr(newline + 1);
    resolve_relative_url(referrer, location);
    same_origin(referrer, location);
    return 0;
}
