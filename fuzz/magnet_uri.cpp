// Parses arbitrary text as a magnet link, makes a link from the result and parses that again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/magnet_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    error_code ec;
    add_torrent_params const params = parse_magnet_uri(text, ec);
    if (ec) return 0;
    std::string const link = make_magnet_uri(params);
    add_torrent_params const again = parse_magnet_uri(link, ec);
    // The link we make names the same torrent.
    if (ec || again.info_hashes != params.info_hashes) std::abort();
    return 0;
}
