// Objects of different classes derived from one base, kept back to back in one growing buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quillon::aux {

// Items are constructed in place, so queueing allocates only when the buffer must grow; the
// buffer keeps its capacity across `clear`. Growing relocates every item with its class's move
// constructor.
template <typename Base>
class heterogeneous_queue
{
public:
    heterogeneous_queue() = default;
    heterogeneous_queue(heterogeneous_queue const&) = delete;
    heterogeneous_queue& operator=(heterogeneous_queue const&) = delete;

    ~heterogeneous_queue()
    {
        clear();
        ::operator delete(m_storage);
    }

    // A constructor that throws leaves the queue as it was.
    template <typename U, typename... Args>
    U& emplace_back(Args&&... args)
    {
        static_assert(std::is_base_of_v<Base, U>);
        static_assert(std::is_nothrow_move_constructible_v<U>, "relocation must not fail half-way");
        static_assert(alignof(U) <= object_alignment);
        static_assert(sizeof(U) <= 0xffff);

        int const needed = int(sizeof(header) + sizeof(U) + object_alignment);
        if (m_capacity - m_size < needed) grow_capacity(needed);

        char* const at = m_storage + m_size;
        auto const pad = static_cast<std::uint8_t>(
            (object_alignment - (reinterpret_cast<std::uintptr_t>(at) + sizeof(header)) % object_alignment)
            % object_alignment);
        char* const object = at + sizeof(header) + pad;
        unpoison(at, int(sizeof(header)) + pad + int(sizeof(U)));
        U* const ret = new (object) U(std::forward<Args>(args)...);
        // Items are reached as Base through the object's address.
        assert(static_cast<void*>(static_cast<Base*>(ret)) == static_cast<void*>(ret));

        header const h{static_cast<std::uint16_t>(sizeof(U)), pad, &move<U>};
        std::memcpy(at, &h, sizeof(h));
        m_size += int(sizeof(header)) + pad + int(sizeof(U));
        ++m_num_items;
        return *ret;
    }

    // Replaces the contents of `out` with every item, in queueing order.
    void get_pointers(std::vector<Base*>& out) const
    {
        out.clear();
        for_each([&](Base* item) { out.push_back(item); });
    }

    // Destroys every item; the buffer keeps its capacity.
    void clear() noexcept
    {
        for_each([](Base* item) { item->~Base(); });
        poison(m_storage, m_size);
        m_size = 0;
        m_num_items = 0;
    }

    // Where an item lies, as an offset that stays valid when the buffer grows and its address
    // does not.
    std::ptrdiff_t offset_of(Base const* item) const noexcept
    {
        return reinterpret_cast<char const*>(item) - m_storage;
    }
    Base* item_at(std::ptrdiff_t offset) const noexcept
    {
        return std::launder(reinterpret_cast<Base*>(m_storage + offset));
    }

    int size() const noexcept { return m_num_items; }
    bool empty() const noexcept { return m_num_items == 0; }

private:
    static constexpr int object_alignment = 8;

    // Under AddressSanitizer the bytes of destroyed items are poisoned, since the buffer stays
    // allocated: reading an item after clear() is then reported where it happens.
    static void poison([[maybe_unused]] char* bytes, [[maybe_unused]] int size) noexcept
    {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(bytes, std::size_t(size));
#endif
    }
    static void unpoison([[maybe_unused]] char* bytes, [[maybe_unused]] int size) noexcept
    {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(bytes, std::size_t(size));
#endif
    }

    struct header
    {
        std::uint16_t length;
        std::uint8_t pad;
        // Move-constructs the object at the destination, then destroys the source.
        void (*move)(char* dst, char* src) noexcept;
    };

    template <typename U>
    static void move(char* dst, char* src) noexcept
    {
        U* const from = std::launder(reinterpret_cast<U*>(src));
        new (dst) U(std::move(*from));
        from->~U();
    }

    // Headers are copied out because an item's size need not keep the next header aligned.
    template <typename F>
    void for_each_header(F f) const
    {
        char* at = m_storage;
        for (int i = 0; i < m_num_items; ++i)
        {
            header h;
            std::memcpy(&h, at, sizeof(h));
            f(at, h);
            at += sizeof(header) + h.pad + h.length;
        }
    }

    template <typename F>
    void for_each(F f) const
    {
        for_each_header(
            [&](char* at, header const& h) { f(std::launder(reinterpret_cast<Base*>(at + sizeof(header) + h.pad))); });
    }

    void grow_capacity(int bytes)
    {
        int const amount = std::max({bytes, 128, m_capacity * 3 / 2});
        char* const fresh = static_cast<char*>(::operator new(std::size_t(m_capacity) + std::size_t(amount)));
        // Same offsets in the new block: pads were chosen for 8-byte alignment, which both blocks have.
        for_each_header([&](char* at, header const& h) {
            std::ptrdiff_t const offset = at - m_storage;
            std::memcpy(fresh + offset, at, sizeof(h));
            std::ptrdiff_t const object = offset + std::ptrdiff_t(sizeof(header)) + h.pad;
            h.move(fresh + object, m_storage + object);
        });
        ::operator delete(m_storage);
        m_storage = fresh;
        m_capacity += amount;
    }

    char* m_storage = nullptr;
    int m_capacity = 0;
    int m_size = 0;
    int m_num_items = 0;
};

} // namespace quillon::aux
