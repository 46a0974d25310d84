// The range set behind the IP and port filters.
#include "quillon/aux/filter_impl.hpp"

#include <concepts>
#include <iterator>
#include <limits>
#include <utility>

namespace quillon::aux {

namespace {

using bytes_key = std::array<unsigned char, 16>;

template <std::unsigned_integral Key>
Key next_key(Key k)
{
    return static_cast<Key>(k + 1);
}

template <std::unsigned_integral Key>
Key prev_key(Key k)
{
    return static_cast<Key>(k - 1);
}

// Address bytes count from the most significant, so carries run from the last byte backwards.
bytes_key next_key(bytes_key k)
{
    for (auto i = k.rbegin(); i != k.rend(); ++i)
        if (++*i != 0) break;
    return k;
}

bytes_key prev_key(bytes_key k)
{
    for (auto i = k.rbegin(); i != k.rend(); ++i)
        if ((*i)-- != 0) break;
    return k;
}

template <typename Key>
Key max_key()
{
    if constexpr (std::unsigned_integral<Key>)
        return std::numeric_limits<Key>::max();
    else
    {
        Key k;
        k.fill(0xff);
        return k;
    }
}

} // namespace

template <typename Key>
filter_impl<Key>::filter_impl()
{
    m_ranges.insert(range{Key{}, 0});
}

template <typename Key>
filter_impl<Key>::filter_impl(filter_impl&& other) noexcept : m_ranges(std::move(other.m_ranges))
{
    other.m_ranges.clear();
}

template <typename Key>
filter_impl<Key>& filter_impl<Key>::operator=(filter_impl&& other) noexcept
{
    if (this != &other)
    {
        m_ranges = std::move(other.m_ranges);
        other.m_ranges.clear();
    }
    return *this;
}

template <typename Key>
void filter_impl<Key>::add_rule(Key const first, Key const last, std::uint32_t const flags)
{
    if (last < first) return;
    // A moved-from set that is used again starts over from the default partition.
    if (m_ranges.empty()) m_ranges.insert(range{Key{}, 0});

    // i: the entry whose range holds first.
    auto i = m_ranges.upper_bound(range{first, 0});
    if (i != m_ranges.begin()) --i;

    // j: the first entry past the rule; the keys after last must keep the flags they have now.
    auto j = m_ranges.upper_bound(range{last, 0});
    std::uint32_t const after_flags = std::prev(j)->flags;

    if (i->start != first && i->flags != flags)
        i = m_ranges.insert(std::next(i), range{first, flags});
    else if (i != m_ranges.begin() && std::prev(i)->flags == flags)
        --i; // the rule joins the range before it

    m_ranges.erase(std::next(i), j);
    if (i->start == first) i->flags = flags;

    bool const gap_after = j != m_ranges.end() ? prev_key(j->start) != last : last != max_key<Key>();
    if (gap_after && after_flags != flags) j = m_ranges.insert(j, range{next_key(last), after_flags});

    if (j != m_ranges.end() && j->flags == flags) m_ranges.erase(j);
}

template <typename Key>
std::uint32_t filter_impl<Key>::access(Key const key) const
{
    // Only a moved-from set, which has no entry, finds no range before the key.
    auto const i = m_ranges.upper_bound(range{key, 0});
    return i == m_ranges.begin() ? 0 : std::prev(i)->flags;
}

template <typename Key>
bool filter_impl<Key>::empty() const
{
    return m_ranges.empty()
           || (m_ranges.size() == 1 && m_ranges.begin()->start == Key{} && m_ranges.begin()->flags == 0);
}

template <typename Key>
std::vector<address_range<Key>> filter_impl<Key>::export_filter() const
{
    std::vector<address_range<Key>> ret;
    ret.reserve(m_ranges.size());
    for (auto i = m_ranges.begin(); i != m_ranges.end(); ++i)
    {
        auto const next = std::next(i);
        Key const last = next == m_ranges.end() ? max_key<Key>() : prev_key(next->start);
        ret.push_back({i->start, last, i->flags});
    }
    return ret;
}

template class filter_impl<std::uint16_t>;
template class filter_impl<std::uint32_t>;
template class filter_impl<bytes_key>;

} // namespace quillon::aux
