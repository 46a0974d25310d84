// An ordered set of ranges that maps every key of a key space to a 32-bit flags word.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace quillon {

// One range of an exported filter, both ends inclusive.
template <typename Address>
struct address_range
{
    Address first;
    Address last;
    std::uint32_t flags;

    friend bool operator==(address_range const&, address_range const&) = default;
};

namespace aux {

// Each entry starts a range that runs up to the next entry's start (the last one to the largest
// key). An entry at the smallest key always exists and neighbours never carry equal flags, so the
// ranges partition the key space and every boundary is a change of flags. A moved-from set holds
// no entry at all until it is assigned to.
//
// Defined for std::uint16_t (ports), std::uint32_t (IPv4 addresses in numeric order) and
// std::array<unsigned char, 16> (IPv6 address bytes in network order).
template <typename Key>
class filter_impl
{
public:
    filter_impl();
    filter_impl(filter_impl const&) = default;
    filter_impl& operator=(filter_impl const&) = default;
    filter_impl(filter_impl&& other) noexcept;
    filter_impl& operator=(filter_impl&& other) noexcept;

    // Gives [first, last] these flags; every other key keeps its own. A rule with first > last
    // changes nothing.
    void add_rule(Key first, Key last, std::uint32_t flags);

    std::uint32_t access(Key key) const;

    // True while no rule has changed any key's flags from 0.
    bool empty() const;

    // One range per entry, ascending and gap-free.
    std::vector<address_range<Key>> export_filter() const;

private:
    struct range
    {
        Key start;
        // Not part of the order, so it may change inside the set.
        mutable std::uint32_t flags;

        friend bool operator<(range const& a, range const& b) { return a.start < b.start; }
    };

    std::set<range> m_ranges;
};

extern template class filter_impl<std::uint16_t>;
extern template class filter_impl<std::uint32_t>;
extern template class filter_impl<std::array<unsigned char, 16>>;

} // namespace aux
} // namespace quillon
