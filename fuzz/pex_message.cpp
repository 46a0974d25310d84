// Decodes arbitrary bytes as a peer's ut_pex message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillon/aux/ut_pex.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const m = quillon::aux::parse_pex_message({reinterpret_cast<char const*>(data), size});
    if (!m) return 0;
    // Peers listed with flags are never more than the entries counted.
    if (int(m->added.size()) > m->num_added || int(m->dropped.size()) != m->num_dropped) std::abort();
    return 0;
}
