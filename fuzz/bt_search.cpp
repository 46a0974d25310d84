// Reads arbitrary datagrams as received local-discovery announcements.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillon/aux/bt_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    bt_search_message const m = parse_bt_search({reinterpret_cast<char const*>(data), size}, 0x1a2b);
    // Only an accepted message must hold a port from 1 to 65534; 0 and 65535 abort.
    if (m.verdict == bt_search_verdict::accepted && (m.port < 1 || m.port > 65534)) std::abort();
    // An entry with a parsed hash must have exactly 40 characters of text.
    for (bt_search_info_hash const& ih : m.info_hashes)
        if (ih.hash && ih.text.size() != 40) std::abort();
    return 0;
}
