// The helpers of the storages' shared code that need no storage kind, and the threaded back ends'
// storage_files.
#include "quillon/aux/impl/storage_base.hpp"

#include <array>

namespace quillon::aux {

// Emits storage_files for part_file and supplies two helpers: cutting a byte range out of a buffer
// list and feeding zeros to a hasher.
template class storage_files<part_file>;

} // namespace quillon::aux

namespace quillon::aux::storage_detail {

namespace {

template <typename Hasher>
void feed_zeros(Hasher& ph, int length)
{
    static constexpr std::array<char, 64> zeros{};
    // Zeros go in by chunks of up to 64 bytes: a length of 150 is fed as 64, 64 and 22.
    for (int left = length; left > 0; left -= static_cast<int>(zeros.size()))
        ph.update(zeros.data(), std::min(left, static_cast<int>(zeros.size())));
}

} // namespace

// The slices point into the given buffers, with no bytes copied. With buffers of 10 and 20 bytes,
// start 12 and length 5, the first is skipped, start becomes 2, and the second gives its bytes 2
// to 6.
void sub_list(std::span<std::span<char const> const> buffers, int start, int length, buffer_list& out)
{
    out.clear();
    for (auto const& b : buffers)
    {
        if (length == 0) break;
        auto const size = static_cast<int>(b.size());
        if (start >= size)
        {
            start -= size;
            continue;
        }
        int const take = std::min(size - start, length);
        out.push_back(b.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(take)));
        length -= take;
        start = 0;
    }
}

void hash_zeros(hasher& ph, int length) { feed_zeros(ph, length); }
void hash_zeros(hasher256& ph, int length) { feed_zeros(ph, length); }

} // namespace quillon::aux::storage_detail
