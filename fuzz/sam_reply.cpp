// Feeds an I2P SAM exchange arbitrary bridge replies, then a name lookup on what is left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_reply.hpp"
#include "quillon/aux/sam_handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using quillon::aux::sam_handshake;
    if (size < 1) return 0;
    std::string_view const reply(reinterpret_cast<char const*>(data) + 1, size - 1);

    // The first byte picks the command.
    sam_handshake h;
    h.set_command(static_cast<sam_handshake::command>(data[0] % 6));
    h.set_session_id("0123456789abcdef0123456789abcdef01234567");
    h.set_destination("AAAA");
    run_against_reply(h, reply);
    if (h.buffer().size() > sam_handshake::max_reply_line) std::abort();

    // The line parser alone: a result inside the category, views inside the line.
    auto const line = reply.substr(0, reply.find('\n'));
    auto const r = quillon::aux::parse_sam_reply(line, "NAMING", "REPLY");
    if (r.result < 0 || r.result > 9) std::abort();
    if (r.value && (r.value->data() < line.data() || r.value->data() + r.value->size() > line.data() + line.size()))
        std::abort();
    return 0;
}
