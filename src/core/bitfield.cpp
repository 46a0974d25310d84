// Bitfield resizing, assignment and counting.
#include "quillon/bitfield.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quillon/aux/cpuid.hpp"

namespace quillon {

namespace aux {

// Counts bits and keeps a bitfield's storage consistent while it is resized, filled or copied. The
// first word of m_buf holds the size in bits and the bit words follow it, with bit 0 as the top
// bit in network order. Bits past the size stay zero, so every change of size or content ends in
// clear_tail, and count relies on that. This counter needs the popcnt instruction, so count picks
// it only when cpu_popcnt_flag is set.
__attribute__((target("popcnt"))) int count_bits_popcnt(std::span<std::uint32_t const> words) noexcept
{
    int n = 0;
    for (std::uint32_t w : words) n += __builtin_popcount(w);
    return n;
}

int count_bits_portable(std::span<std::uint32_t const> words) noexcept
{
    int n = 0;
    for (std::uint32_t w : words)
    {
        // Sums in place by pairs, nibbles, then bytes; the multiply gathers the four byte sums in
        // the top byte. For 0xff the steps give 0xaa, 0x44, 0x08 and finally 8.
        w = w - ((w >> 1) & 0x55555555u);
        w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
        n += static_cast<int>((((w + (w >> 4)) & 0x0f0f0f0fu) * 0x01010101u) >> 24);
    }
    return n;
}

} // namespace aux

namespace {
// The mask of the first `bits` bits of a word, in network order.
std::uint32_t leading_bits_mask(int bits) noexcept
{
    // Needs bits from 1 to 32, since a shift by 32 is undefined; callers handle a remainder of 0
    // first.
    return boost::endian::native_to_big(std::uint32_t{0xffffffffu} << (32 - bits));
}
} // namespace

bitfield& bitfield::operator=(bitfield const& other)
{
    if (this != &other) assign(other.data(), other.size());
    return *this;
}

void bitfield::assign(char const* bytes, int bits)
{
    resize(bits);
    if (bits <= 0) return;
    std::memcpy(data(), bytes, static_cast<std::size_t>(num_bytes()));
    // The last byte copied may carry set bits past the size.
    clear_tail();
}

bool bitfield::all_set() const noexcept
{
    int const bits = size();
    // An empty bitfield does not count as all set.
    if (bits == 0) return false;
    std::span<std::uint32_t const> const w = words();
    int const full = bits / 32;
    if (!std::all_of(w.begin(), w.begin() + full, [](std::uint32_t x) { return x == 0xffffffffu; })) return false;
    if (bits % 32 == 0) return true;
    std::uint32_t const mask = leading_bits_mask(bits % 32);
    return (w[static_cast<std::size_t>(full)] & mask) == mask;
}

int bitfield::count() const noexcept
{
    // The tail past the size is zero, so whole words are counted unmasked.
    return aux::cpu_popcnt_flag ? aux::count_bits_popcnt(words()) : aux::count_bits_portable(words());
}

void bitfield::resize(int bits)
{
    BOOST_ASSERT(bits >= 0);
    if (bits == size()) return;
    if (bits <= 0)
    {
        m_buf.reset();
        return;
    }
    int const old_words = num_words();
    int const new_words = words_for(bits);
    if (new_words != old_words)
    {
        // The extra word is for the size. The array starts zeroed, so bits gained by growing read
        // as zero.
        auto buf = std::make_unique<std::uint32_t[]>(static_cast<std::size_t>(new_words) + 1);
        std::copy_n(words().begin(), std::min(old_words, new_words), buf.get() + 1);
        m_buf = std::move(buf);
    }
    m_buf[0] = static_cast<std::uint32_t>(bits);
    clear_tail();
}

void bitfield::resize(int bits, bool value)
{
    int const old_size = size();
    resize(bits);
    if (!value || bits <= old_size) return;
    std::span<std::uint32_t> const w = words();
    std::size_t first_fill = static_cast<std::size_t>(old_size / 32);
    if (old_size % 32 != 0)
    {
        // Sets the rest of the old last word, even past the new size; clear_tail trims that.
        // Growing 10 to 40 sets bits 10 to 31 here, fills word 1, then keeps its first 8 bits.
        w[first_fill] |= ~leading_bits_mask(old_size % 32);
        ++first_fill;
    }
    std::fill(w.begin() + static_cast<std::ptrdiff_t>(first_fill), w.end(), 0xffffffffu);
    clear_tail();
}

void bitfield::clear_tail() noexcept
{
    int const bits = size();
    if (bits % 32 == 0) return;
    words().back() &= leading_bits_mask(bits % 32);
}

} // namespace quillon
