// Reads an arbitrary text as a message from a WebSocket tracker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/aux/websocket_tracker_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    quillon::error_code ec;
    auto const result = quillon::aux::parse_websocket_tracker_response(text, ec);
    // An error text comes with the error code, a message without it.
    if ((result.index() == 1) != bool(ec)) std::abort();
    if (result.index() == 1) return 0;
    auto const& m = std::get<0>(result);
    if (m.offer && (m.offer->sdp.size() > 65536 || m.offer->answer_callback)) std::abort();
    if (m.answer && m.answer->sdp.size() > 65536) std::abort();
    return 0;
}
