// Reads arbitrary input as a SOAP control answer: a content-type line, then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/aux/upnp_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    std::size_t const line_end = input.find('\n');
    std::string_view const content_type = input.substr(0, line_end);
    std::string_view const body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    is_soap_content_type(content_type);
    parse_soap_error_code(body);
    parse_external_ip_answer(body);
    return 0;
}
