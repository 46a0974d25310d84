// Feeds a SOCKS5 or SOCKS4 handshake arbitrary proxy replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy_reply.hpp"
#include "quillon/aux/socks_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1) return 0;
    quillon::aux::socks_handshake h;
    // The first byte picks the flavour: version, credentials and a host name.
    h.set_version(data[0] & 1 ? 4 : 5);
    if (data[0] & 2) h.set_username("user", "password");
    if (data[0] & 4) h.set_dst_name("example.test");
    run_against_reply(h, std::string_view(reinterpret_cast<char const*>(data) + 1, size - 1));
    return 0;
}
