// A stored completion handler of any type, move-only, kept inline when small: a stream holds one
// per waiting operation without allocating for the usual handlers.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace quillon::aux {

// Erases the handler's type behind a pointer to a static table of functions, picked once by the
// constructor for that type and its place, inline or heap. Calling, moving and destroying then go
// through this table. A null m_ops means empty, the state that a move, a call or reset leaves
// behind. Calling needs a stored handler, so an owner that may be empty tests it first.
template <typename... Args>
class stream_handler
{
public:
    stream_handler() noexcept = default;

    // The constraint keeps a non-const stream_handler lvalue from matching here and being wrapped
    // inside another one.
    template <typename Handler, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, stream_handler>>>
    stream_handler(Handler&& h) // NOLINT: implicit, like std::function
    {
        using H = std::decay_t<Handler>;
        // Moves are noexcept and relocate inline handlers, so one whose move may throw goes to the
        // heap, as does a 104-byte one.
        if constexpr (sizeof(H) <= inline_size && alignof(H) <= alignof(std::max_align_t)
                      && std::is_nothrow_move_constructible_v<H>)
        {
            m_object = new (&m_inline) H(std::forward<Handler>(h));
            m_ops = &inline_ops<H>;
        }
        else
        {
            m_object = new H(std::forward<Handler>(h));
            m_ops = &heap_ops<H>;
        }
    }

    stream_handler(stream_handler&& other) noexcept { take(other); }
    stream_handler& operator=(stream_handler&& other) noexcept
    {
        // Without this test, a self-move would destroy the handler before taking it.
        if (this != &other)
        {
            reset();
            take(other);
        }
        return *this;
    }
    stream_handler(stream_handler const&) = delete;
    stream_handler& operator=(stream_handler const&) = delete;
    ~stream_handler() { reset(); }

    explicit operator bool() const noexcept { return m_ops != nullptr; }

    // Calls the handler once and leaves this empty.
    void operator()(Args... args)
    {
        // Moved to a local first, so the handler may store a successor in this object, or destroy
        // it, while running; the local frees the handler even if it throws.
        stream_handler h(std::move(*this));
        h.m_ops->invoke(h.m_object, std::forward<Args>(args)...);
    }

    void reset() noexcept
    {
        if (m_ops != nullptr) m_ops->destroy(m_object);
        m_ops = nullptr;
        m_object = nullptr;
    }

private:
    static constexpr std::size_t inline_size = 96;

    struct ops
    {
        void (*invoke)(void*, Args&&...);
        void (*destroy)(void*) noexcept;
        // Moves the handler from `from` into `to` (inline ones only), destroying the source.
        void* (*relocate)(void* from, void* to) noexcept;
    };

    template <typename H>
    static constexpr ops inline_ops{[](void* h, Args&&... args) { (*static_cast<H*>(h))(std::forward<Args>(args)...); },
                                    [](void* h) noexcept { static_cast<H*>(h)->~H(); },
                                    [](void* from, void* to) noexcept -> void* {
                                        H* moved = new (to) H(std::move(*static_cast<H*>(from)));
                                        static_cast<H*>(from)->~H();
                                        return moved;
                                    }};

    template <typename H>
    static constexpr ops heap_ops{[](void* h, Args&&... args) { (*static_cast<H*>(h))(std::forward<Args>(args)...); },
                                  [](void* h) noexcept { delete static_cast<H*>(h); }, nullptr};

    void take(stream_handler& other) noexcept
    {
        m_ops = other.m_ops;
        if (m_ops == nullptr) return;
        // A heap handler stays where it is and only its pointer changes hands.
        m_object = m_ops->relocate != nullptr ? m_ops->relocate(other.m_object, &m_inline) : other.m_object;
        // The source must forget the handler, or its destructor would destroy it a second time.
        other.m_ops = nullptr;
        other.m_object = nullptr;
    }

    alignas(std::max_align_t) unsigned char m_inline[inline_size];
    void* m_object = nullptr;
    ops const* m_ops = nullptr;
};

} // namespace quillon::aux
