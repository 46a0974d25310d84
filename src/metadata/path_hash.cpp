// Case-folded CRC-32C of path text.
#include "quillon/aux/path_hash.hpp"

#include <algorithm>

#include "quillon/aux/crc32c.hpp"
#include "quillon/aux/string_util.hpp"

namespace quillon::aux {

std::uint32_t path_hash_update(std::uint32_t crc, std::string_view text) noexcept
{
    // Folded in stack-sized chunks, so no path is ever copied whole.
    char chunk[128];
    while (!text.empty())
    {
        auto const n = std::min(text.size(), sizeof(chunk));
        std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), chunk, to_lower);
        crc = crc32c_update(crc, chunk, n);
        text.remove_prefix(n);
    }
    return crc;
}

} // namespace quillon::aux
