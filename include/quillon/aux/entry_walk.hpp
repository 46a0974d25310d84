// A depth-first walk over an entry tree that keeps its place on the heap, not on the call stack: a
// tree of any depth takes no more of the thread's stack than a flat one.
#pragma once

#include "quillon/entry.hpp"

#include <boost/container/small_vector.hpp>

#include <string>
#include <utility>

namespace quillon::aux {

// Lists and dictionaries open this deep are kept in place before the walk's path spills to the heap.
inline constexpr std::size_t inline_walk_depth = 16;

inline bool holds_members(entry const& e) noexcept
{
    return e.type() == entry::list_t || e.type() == entry::dictionary_t;
}

// Where a walk is among the members of one list or dictionary (Entry: entry or entry const).
template <class Entry>
class member_cursor
{
public:
    explicit member_cursor(Entry& container) : m_container(&container)
    {
        if (container.type() == entry::list_t)
        {
            m_item = container.list().begin();
            m_items_end = container.list().end();
        }
        else
        {
            m_is_dict = true;
            m_pair = container.dict().begin();
            m_pairs_end = container.dict().end();
        }
    }

    Entry& container() const noexcept { return *m_container; }
    bool done() const noexcept { return m_is_dict ? m_pair == m_pairs_end : m_item == m_items_end; }
    // The current member's key, null in a list.
    std::string const* key() const noexcept { return m_is_dict ? &m_pair->first : nullptr; }
    Entry& value() const noexcept { return m_is_dict ? m_pair->second : *m_item; }

    void advance() noexcept
    {
        if (m_is_dict)
            ++m_pair;
        else
            ++m_item;
    }

private:
    using list_iterator = decltype(std::declval<Entry&>().list().begin());
    using dict_iterator = decltype(std::declval<Entry&>().dict().begin());

    Entry* m_container;
    bool m_is_dict = false;
    list_iterator m_item{};
    list_iterator m_items_end{};
    dict_iterator m_pair{};
    dict_iterator m_pairs_end{};
};

// Calls open(value, key) on every value of the tree in order, the root's key and a list member's
// being null, and close(value) on each list and dictionary after the walk has left its last member.
// Neither may add members to or remove them from a list or dictionary the walk is in.
template <class Entry, class Open, class Close>
void walk_entry(Entry& root, Open&& open, Close&& close)
{
    boost::container::small_vector<member_cursor<Entry>, inline_walk_depth> path;
    Entry* value = &root;
    std::string const* key = nullptr;
    for (;;)
    {
        open(*value, key);
        if (holds_members(*value)) path.emplace_back(*value);
        while (!path.empty() && path.back().done())
        {
            Entry& whole = path.back().container();
            path.pop_back();
            close(whole);
        }
        if (path.empty()) return;
        key = path.back().key();
        value = &path.back().value();
        path.back().advance();
    }
}

} // namespace quillon::aux
