// Completion handlers built in storage their owner reserves, guarded by its error handler.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <utility>

#include <boost/system/system_error.hpp>

#include "quillon/aux/error_handler_interface.hpp"

namespace quillon::aux {

// Room for one pending operation at a time.
template <std::size_t Size>
struct handler_storage
{
    alignas(std::max_align_t) std::array<std::byte, Size> bytes;
    bool used = false;
};

// Takes the storage when it is free and large enough, else the heap.
template <typename T, std::size_t Size>
struct handler_allocator
{
    using value_type = T;
    template <typename U>
    struct rebind
    {
        using other = handler_allocator<U, Size>;
    };

    explicit handler_allocator(handler_storage<Size>* s) noexcept : storage(s) {}
    template <typename U>
    handler_allocator(handler_allocator<U, Size> const& other) noexcept : storage(other.storage)
    {}

    T* allocate(std::size_t n)
    {
        if (!storage->used && sizeof(T) * n <= Size)
        {
            storage->used = true;
            return reinterpret_cast<T*>(storage->bytes.data());
        }
        return static_cast<T*>(::operator new(sizeof(T) * n));
    }

    void deallocate(T* p, std::size_t) noexcept
    {
        if (static_cast<void*>(p) == storage->bytes.data())
            storage->used = false;
        else
            ::operator delete(p);
    }

    template <typename U>
    bool operator==(handler_allocator<U, Size> const& other) const noexcept
    {
        return storage == other.storage;
    }

    handler_storage<Size>* storage;
};

// Runs the handler; a system error goes to the owner's on_error, any other exception to its
// on_exception, so nothing escapes into the event loop.
template <typename Handler, std::size_t Size>
struct handler
{
    using allocator_type = handler_allocator<handler, Size>;

    template <typename... Args>
    void operator()(Args&&... args)
    {
        try
        {
            m_handler(std::forward<Args>(args)...);
        }
        catch (boost::system::system_error const& e)
        {
            m_error_handler->on_error(e.code());
        }
        catch (std::exception const& e)
        {
            m_error_handler->on_exception(e);
        }
        catch (...)
        {
            std::runtime_error const e("unknown exception");
            m_error_handler->on_exception(e);
        }
    }

    allocator_type get_allocator() const noexcept { return allocator_type(m_storage); }

    Handler m_handler;
    handler_storage<Size>* m_storage;
    error_handler_interface* m_error_handler;
};

template <std::size_t Size, typename Handler>
handler<Handler, Size> make_handler(Handler h, handler_storage<Size>& storage, error_handler_interface& eh)
{
    return handler<Handler, Size>{std::move(h), &storage, &eh};
}

} // namespace quillon::aux
