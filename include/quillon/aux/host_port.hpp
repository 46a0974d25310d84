// The host:port text of outgoing requests, with IPv6 literals in brackets.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::aux {

// Puts a host containing ':' in brackets unless it already is, then appends ":port" when the
// port is positive.
std::string append_port(std::string host, int port);

// Port 0 gives the host unchanged, without brackets.
std::string print_host_port(std::string host, std::uint16_t port);

// The port is left out when it is below 1 or equals the default; an IPv6 literal still gets its
// brackets.
std::string print_host_port(std::string host, int port, int default_port);

} // namespace quillon::aux
