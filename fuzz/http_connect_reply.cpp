// Feeds an HTTP CONNECT handshake an arbitrary proxy reply, byte by byte as it reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quillon/aux/http_connect_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view reply(reinterpret_cast<char const*>(data), size);
    quillon::aux::http_connect_handshake h;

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
    quillon::aux::http_head_status(std::string_view(reinterpret_cast<char const*>(data), size));
    return 0;
}
