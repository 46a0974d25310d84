// The host's opaque per-torrent value: a pointer with a tag naming its type.
#pragma once

#include <type_traits>

namespace quillon {

// Copied as a whole; reading it back as another type than it was stored with gives null, so a
// pointer never comes back as the wrong type.
struct client_data_t
{
    client_data_t() noexcept = default;

    template <typename T>
    explicit client_data_t(T* value) noexcept : m_type(tag_of<T>()), m_value(value)
    {}

    template <typename T>
    client_data_t& operator=(T* value) noexcept
    {
        m_type = tag_of<T>();
        m_value = value;
        return *this;
    }

    // The stored pointer when it was stored as a T*, else null.
    template <typename T>
    T* get() const noexcept
    {
        return m_type == tag_of<T>() ? static_cast<T*>(const_cast<void*>(m_value)) : nullptr;
    }

    explicit operator bool() const noexcept { return m_value != nullptr; }

private:
    // One distinct address per type serves as its tag.
    template <typename T>
    static void const* tag_of() noexcept
    {
        static_assert(!std::is_void_v<std::remove_cv_t<T>>, "a void pointer carries no type to check");
        static constexpr char tag = 0;
        return &tag;
    }

    void const* m_type = nullptr;
    void const* m_value = nullptr;
};

static_assert(sizeof(client_data_t) == 16);

} // namespace quillon
