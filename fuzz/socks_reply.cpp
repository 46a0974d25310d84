// Feeds a SOCKS5 or SOCKS4 handshake arbitrary proxy replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/aux/socks_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1) return 0;
    quillon::aux::socks_handshake h;
    // The first byte picks the flavour: version, credentials and a host name.
    h.set_version(data[0] & 1 ? 4 : 5);
    if (data[0] & 2) h.set_username("user", "password");
    if (data[0] & 4) h.set_dst_name("example.test");
    std::string_view reply(reinterpret_cast<char const*>(data) + 1, size - 1);

    using action = quillon::aux::handshake_step::action;
    auto step = h.start({boost::asio::ip::make_address("192.0.2.1"), 6881});
    while (step.what != action::done)
    {
        if (step.what == action::write)
        {
            step = h.on_written();
            continue;
        }
        if (reply.size() < step.bytes.size()) break;
        reply.copy(step.bytes.data(), step.bytes.size());
        reply.remove_prefix(step.bytes.size());
        step = h.on_read();
    }
    return 0;
}
