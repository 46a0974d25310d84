// An intrusive singly linked queue: elements carry their own `next`, so queuing never allocates.
#pragma once

#include <utility>

namespace quillon::aux {

// Links caller-owned elements through raw pointers and frees none of them, so each must outlive
// its stay here. With one `next` per element, an element can sit in only one queue at a time.
template <typename T>
class tailqueue
{
public:
    tailqueue() noexcept = default;
    tailqueue(tailqueue&& other) noexcept
        : m_first(std::exchange(other.m_first, nullptr)),
          m_last(std::exchange(other.m_last, nullptr)),
          m_size(std::exchange(other.m_size, 0))
    {}
    // Elements still queued here are dropped from the queue, neither freed nor unlinked from each
    // other.
    tailqueue& operator=(tailqueue&& other) noexcept
    {
        if (&other == this) return *this;
        m_first = std::exchange(other.m_first, nullptr);
        m_last = std::exchange(other.m_last, nullptr);
        m_size = std::exchange(other.m_size, 0);
        return *this;
    }
    tailqueue(tailqueue const&) = delete;
    tailqueue& operator=(tailqueue const&) = delete;

    void push_back(T* element) noexcept
    {
        // Clears a stale link, since `pop_front` takes a null `next` as the end of the queue.
        element->next = nullptr;
        if (m_last != nullptr)
            m_last->next = element;
        else
            m_first = element;
        m_last = element;
        ++m_size;
    }

    void push_front(T* element) noexcept
    {
        element->next = m_first;
        m_first = element;
        // In an empty queue the new element is also the tail.
        if (m_last == nullptr) m_last = element;
        ++m_size;
    }

    T* pop_front() noexcept
    {
        T* const element = m_first;
        if (element == nullptr) return nullptr;
        m_first = static_cast<T*>(element->next);
        // Otherwise the next `push_back` would link behind the element just removed.
        if (m_first == nullptr) m_last = nullptr;
        element->next = nullptr;
        --m_size;
        return element;
    }

    // Moves every element of other to the end, keeping their order.
    void append(tailqueue&& other) noexcept
    {
        // Going on with an empty `other` would set `m_last` to null while `m_first` still pointed
        // at elements.
        if (other.m_first == nullptr) return;
        if (m_last != nullptr)
            m_last->next = other.m_first;
        else
            m_first = other.m_first;
        m_last = other.m_last;
        // Constant time: sizes 2 and 3 give 5 without walking the links.
        m_size += other.m_size;
        other.m_first = other.m_last = nullptr;
        other.m_size = 0;
    }

    // Takes the whole queue, leaving this one empty.
    tailqueue take_all() noexcept { return std::move(*this); }

    T* first() const noexcept { return m_first; }
    T* last() const noexcept { return m_last; }
    int size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }

private:
    // Both pointers are null exactly when `m_size` is 0.
    T* m_first = nullptr;
    T* m_last = nullptr;
    int m_size = 0;
};

} // namespace quillon::aux
