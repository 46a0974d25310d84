// Pad-file data.
#include "quillon/aux/zeroes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillon::aux {

namespace {

// Supplies the content of pad files without reading a disk: both hash_zeroes overloads feed length
// zero bytes to their hasher through feed_zeroes, and read_zeroes fills a caller's buffer.
template <typename Hasher>
std::int64_t feed_zeroes(Hasher& h, std::int64_t length)
{
    static constexpr std::array<char, 64> zeroes{};
    for (std::int64_t left = length; left > 0;)
    {
        // The last chunk may be short: 100 bytes go in as 64 and then 36.
        auto const chunk = std::min<std::int64_t>(left, zeroes.size());
        h.update(std::span<char const>(zeroes.data(), static_cast<std::size_t>(chunk)));
        left -= chunk;
    }
    return length;
}

} // namespace

std::int64_t hash_zeroes(hasher& h, std::int64_t length) { return feed_zeroes(h, length); }
std::int64_t hash_zeroes(hasher256& h, std::int64_t length) { return feed_zeroes(h, length); }

int read_zeroes(std::span<char> buffer) noexcept
{
    std::memset(buffer.data(), 0, buffer.size());
    return static_cast<int>(buffer.size());
}

} // namespace quillon::aux
