// Building host:port text.
#include "quillon/aux/host_port.hpp"

#include <utility>

namespace quillon::aux {

// Builds host:port text, with brackets around a host that has a colon and none yet, so that the
// port stays distinct: "::1" and 6881 give "[::1]:6881".
std::string append_port(std::string host, int const port)
{
    bool const bracketed = !host.empty() && host.front() == '[' && host.back() == ']';
    if (!bracketed && host.find(':') != std::string::npos) host = '[' + host + ']';
    if (port > 0)
    {
        host += ':';
        host += std::to_string(port);
    }
    return host;
}

std::string print_host_port(std::string host, std::uint16_t const port)
{
    if (port == 0) return host;
    return append_port(std::move(host), port);
}

std::string print_host_port(std::string host, int port, int const default_port)
{
    // Zero makes append_port() leave the port out, while brackets are still added.
    if (port < 1 || port == default_port) port = 0;
    return append_port(std::move(host), port);
}

} // namespace quillon::aux
