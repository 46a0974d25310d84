// A peer connection's settings: its STUN server, and the layer's (silent) logger.
#include <atomic>
#include <charconv>
#include <stdexcept>

#include "quillon/aux/rtc.hpp"

namespace quillon::rtc {

namespace {

// Parses a STUN server setting into host and port and keeps the log level in an atomic, so threads
// may set it without a lock. The IceServer constructor strips an optional "stun:", splits host
// from port, then checks both. Text it rejects ends in std::invalid_argument, so a constructed
// server has a non-empty host.
std::atomic<LogLevel> log_level{LogLevel::None};

} // namespace

void InitLogger(LogLevel level, LogCallback) { log_level = level; }

IceServer::IceServer(std::string const& url)
{
    std::string_view text = url;
    if (text.starts_with("stun:")) text.remove_prefix(5);
    if (text.find("://") != std::string_view::npos || text.starts_with("turn"))
        throw std::invalid_argument("unsupported ICE server: " + url);
    std::string_view host = text;
    std::string_view port_text;
    if (text.starts_with('['))
    {
        auto const close = text.find(']');
        if (close == std::string_view::npos) throw std::invalid_argument("bad ICE server: " + url);
        host = text.substr(1, close - 1);
        std::string_view const rest = text.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':') throw std::invalid_argument("bad ICE server: " + url);
            port_text = rest.substr(1);
        }
    }
    else if (auto const colon = text.rfind(':'); colon != std::string_view::npos)
    {
        // Two colons outside brackets leave it unclear where the host ends, so an IPv6 host must
        // be written in brackets.
        if (text.find(':') != colon) throw std::invalid_argument("bad ICE server: " + url);
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    if (host.empty()) throw std::invalid_argument("ICE server without a host: " + url);
    // "stun:host" skips this and leaves port at its initial value; "host:" enters with empty
    // digits, which from_chars reports as an error.
    if (!port_text.empty() || text.ends_with(':'))
    {
        auto const [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // Parsing must stop exactly at the end, so "3478x" is refused.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
            throw std::invalid_argument("bad ICE server port: " + url);
    }
    hostname = std::string(host);
}

} // namespace quillon::rtc
