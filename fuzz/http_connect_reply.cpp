// Feeds an HTTP CONNECT handshake an arbitrary proxy reply, byte by byte as it reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy_reply.hpp"
#include "quillon/aux/http_connect_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const reply(reinterpret_cast<char const*>(data), size);
    quillon::aux::http_connect_handshake h;
    run_against_reply(h, reply);
    quillon::aux::http_head_status(reply);
    return 0;
}
