// Bit arrays whose storage is the wire form of a BitTorrent bitfield message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/assert.hpp>
#include <boost/endian/conversion.hpp>

namespace quillon {

namespace aux {
// Set bits in the words, by the processor's popcnt instruction (only where
// cpu_popcnt_flag is set) or by a portable bit-parallel count.
int count_bits_popcnt(std::span<std::uint32_t const> words) noexcept;
int count_bits_portable(std::span<std::uint32_t const> words) noexcept;
} // namespace aux

// One allocation: word 0 holds the size in bits, the data words follow. Bit 0
// is the most significant bit of the first data byte, and the bits past the
// size in the last word are always zero.
class bitfield
{
public:
    bitfield() noexcept = default;
    explicit bitfield(int bits) { resize(bits); }
    bitfield(int bits, bool value) { resize(bits, value); }
    bitfield(char const* bytes, int bits) { assign(bytes, bits); }

    bitfield(bitfield const& other) { *this = other; }
    bitfield(bitfield&&) noexcept = default;
    bitfield& operator=(bitfield const& other);
    bitfield& operator=(bitfield&&) noexcept = default;
    ~bitfield() = default;

    // Becomes `bits` long, taking its bits from the first (bits + 7) / 8 bytes.
    void assign(char const* bytes, int bits);

    bool get_bit(int index) const noexcept
    {
        BOOST_ASSERT(index >= 0 && index < size());
        return (word(index) & bit_mask(index)) != 0;
    }
    bool operator[](int index) const noexcept { return get_bit(index); }

    void set_bit(int index) noexcept
    {
        BOOST_ASSERT(index >= 0 && index < size());
        word(index) |= bit_mask(index);
    }
    void clear_bit(int index) noexcept
    {
        BOOST_ASSERT(index >= 0 && index < size());
        word(index) &= ~bit_mask(index);
    }

    // True when there is at least one bit and every bit is set.
    bool all_set() const noexcept;
    // The number of set bits.
    int count() const noexcept;

    int size() const noexcept { return m_buf ? static_cast<int>(m_buf[0]) : 0; }
    bool empty() const noexcept { return size() == 0; }
    int num_words() const noexcept { return words_for(size()); }
    // Rounded up without overflow, up to the largest size.
    int num_bytes() const noexcept { return size() / 8 + (size() % 8 != 0 ? 1 : 0); }

    // The bits in wire order, num_bytes() of them; null when empty.
    char const* data() const noexcept { return m_buf ? reinterpret_cast<char const*>(&m_buf[1]) : nullptr; }
    char* data() noexcept { return m_buf ? reinterpret_cast<char*>(&m_buf[1]) : nullptr; }

    // New bits are zero, or set when `value` is true.
    void resize(int bits);
    void resize(int bits, bool value);

private:
    static int words_for(int bits) noexcept { return bits / 32 + (bits % 32 != 0 ? 1 : 0); }
    static std::uint32_t bit_mask(int index) noexcept
    {
        return boost::endian::native_to_big(std::uint32_t{0x80000000u} >> (index % 32));
    }
    std::uint32_t& word(int index) const noexcept { return m_buf[1 + static_cast<std::size_t>(index / 32)]; }
    std::span<std::uint32_t> words() const noexcept
    {
        return {m_buf.get() + (m_buf ? 1 : 0), static_cast<std::size_t>(num_words())};
    }
    void clear_tail() noexcept;

    std::unique_ptr<std::uint32_t[]> m_buf;
};

// A bitfield indexed by a strong index type, such as the piece index.
template <typename IndexType>
class typed_bitfield : public bitfield
{
public:
    using bitfield::bitfield;

    bool get_bit(IndexType index) const noexcept { return bitfield::get_bit(to_int(index)); }
    bool operator[](IndexType index) const noexcept { return get_bit(index); }
    void set_bit(IndexType index) noexcept { bitfield::set_bit(to_int(index)); }
    void clear_bit(IndexType index) noexcept { bitfield::clear_bit(to_int(index)); }

    // One past the last index.
    IndexType end_index() const noexcept { return IndexType(size()); }

private:
    static int to_int(IndexType index) noexcept
    {
        return static_cast<int>(static_cast<typename IndexType::underlying_type>(index));
    }
};

} // namespace quillon
