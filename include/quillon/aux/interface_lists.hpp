// The list settings in text form: listen interfaces, outgoing interfaces and bootstrap nodes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::aux {

// One element of "listen_interfaces": an address or device name, a port and the flag letters.
struct listen_interface_entry
{
    std::string device;
    int port = 0;
    bool ssl = false;
    bool local = false;

    friend bool operator==(listen_interface_entry const&, listen_interface_entry const&) = default;
};

// Elements separated by ',', whitespace around each removed. "a,,b" keeps the empty middle
// element; a trailing ',' adds nothing.
void parse_comma_list(std::string_view text, std::vector<std::string>& out);

// "host:port" elements separated by ','; the port follows the last ':', so brackets around an
// IPv6 host are optional. Elements without a readable port are skipped. The port is not
// range-checked.
void parse_host_port_list(std::string_view text, std::vector<std::pair<std::string, int>>& out);

// "device:port" or "[v6 address]:port", optionally followed by the flags 's' (ssl) and 'l' (local);
// an element in double quotes may hold commas. Rejected elements are appended to `errors`.
std::vector<listen_interface_entry> parse_listen_interfaces(std::string_view text, std::vector<std::string>& errors);

// The form parse_listen_interfaces reads back, e.g. "0.0.0.0:6881,[::]:6882sl".
std::string print_listen_interfaces(std::vector<listen_interface_entry> const& entries);

// The same parsers under the names other parts of the engine know them by.
std::vector<std::string> parse_comma_separated_string(std::string_view text);
std::vector<std::pair<std::string, int>> parse_comma_separated_string_port(std::string_view text);

} // namespace quillon::aux
