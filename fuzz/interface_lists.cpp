// Parses arbitrary text as the list settings and endpoints; a listen-interface list prints back
// in a form that parses to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/interface_lists.hpp"
#include "quillon/endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    aux::parse_comma_separated_string(text);
    aux::parse_comma_separated_string_port(text);
    error_code ec;
    parse_endpoint(text, ec);

    std::vector<std::string> errors;
    auto const entries = aux::parse_listen_interfaces(text, errors);
    // A device holding a double quote, or one that needs brackets and holds ']', has no printed form
    // that protects it.
    for (auto const& e : entries)
    {
        bool const bracketed = e.device.find(':') != std::string::npos || e.device.starts_with('[');
        if (e.device.find('"') != std::string::npos || (bracketed && e.device.find(']') != std::string::npos)) return 0;
    }
    std::vector<std::string> again_errors;
    if (aux::parse_listen_interfaces(aux::print_listen_interfaces(entries), again_errors) != entries) std::abort();
    return 0;
}
