// Feeds the SOCKS5 UDP ASSOCIATE exchange arbitrary proxy replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/aux/socks5_associate_handshake.hpp"

// Plays the proxy for the handshake without a socket. Bits 0 and 1 of the first byte pick the
// proxy type and a user name; the remaining bytes answer its reads in order, and writes are simply
// reported as done.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1) return 0;
    quillon::aux::proxy_settings settings;
    settings.type = data[0] & 1 ? 3 : 2;
    if (data[0] & 2) settings.username = "user";
    std::string_view reply(reinterpret_cast<char const*>(data) + 1, size - 1);

    quillon::aux::socks5_associate_handshake h;
    using action = quillon::aux::handshake_step::action;
    auto step = h.start(settings, std::nullopt);
    while (step.what != action::done)
    {
        if (step.what == action::write)
        {
            step = h.on_written();
            continue;
        }
        // Too few bytes left to fill the read ends the run, as a dropped connection would.
        if (reply.size() < step.bytes.size()) return 0;
        reply.copy(step.bytes.data(), step.bytes.size());
        reply.remove_prefix(step.bytes.size());
        step = h.on_read();
    }
    if (!step.error) h.relay_endpoint(boost::asio::ip::make_address("127.0.0.1"));
    return 0;
}
