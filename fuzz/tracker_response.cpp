// Decodes an arbitrary HTTP tracker reply as an announce, an I2P announce and a scrape.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/aux/parse_tracker_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using quillon::aux::tracker_request;
    std::span<char const> const body(reinterpret_cast<char const*>(data), size);
    quillon::sha1_hash const info_hash;
    for (auto flags : {quillon::aux::tracker_request_flags_t{}, tracker_request::i2p, tracker_request::scrape})
    {
        quillon::error_code ec;
        quillon::aux::parse_tracker_response(body, ec, flags, info_hash);
    }
    return 0;
}
