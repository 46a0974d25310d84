// Decodes arbitrary bytes as a peer's i2p_pex message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillon/aux/i2p_pex.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto const m = quillon::aux::parse_i2p_pex_message({reinterpret_cast<char const*>(data), size});
    if (!m) return 0;
    // Whole 32-byte entries only: never more than the input holds.
    if (m->added.size() * 32 > size || m->num_dropped < 0 || std::size_t(m->num_dropped) * 32 > size) std::abort();
    return 0;
}
