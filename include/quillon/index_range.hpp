// A half-open range of index values, for range-for over the files or pieces of a torrent.
#pragma once

namespace quillon {

template <typename Index>
struct index_range
{
    Index first;
    Index last;

    struct iterator
    {
        Index value;

        constexpr Index operator*() const noexcept { return value; }
        constexpr iterator& operator++() noexcept
        {
            ++value;
            return *this;
        }
        constexpr bool operator==(iterator const&) const noexcept = default;
    };

    constexpr iterator begin() const noexcept { return {first}; }
    constexpr iterator end() const noexcept { return {last}; }
};

} // namespace quillon
