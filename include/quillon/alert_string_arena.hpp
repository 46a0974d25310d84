// The byte arena in which the alerts of one queue generation keep their texts and buffers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quillon {

// Data is addressed by offsets, never by address, because the storage moves when it grows.
// Every append returns the new datum's offset, or -1 (leaving the arena unchanged) when the arena
// would reach 2 GiB. Nothing is removed singly: `reset` empties the whole arena and keeps its
// capacity for the next generation.
class alert_string_arena
{
public:
    // Offsets are 32-bit; no datum may end at or beyond this.
    static constexpr std::int64_t max_size = 0x7fffffff;

    alert_string_arena() = default;
    // Tests pass a small limit to see appends refused without filling 2 GiB.
    explicit alert_string_arena(std::int64_t limit) noexcept : m_limit(limit) {}

    // The text and a terminating NUL.
    std::int32_t copy_string(std::string_view text);

    // The bytes without terminator; an empty buffer is refused.
    std::int32_t copy_buffer(std::span<char const> bytes);

    // n bytes for the caller to fill through ptr(); n <= 0 is refused.
    std::int32_t allocate(int n);

    // printf-formatted text. The datum takes at least 513 bytes (a line rarely needs a second
    // pass); a format that fails to expand stores "(format error)".
    std::int32_t format_string(char const* format, ...) __attribute__((format(printf, 2, 3)));
    std::int32_t format_string(char const* format, std::va_list args) __attribute__((format(printf, 2, 0)));

    // The datum at `offset`; a negative offset gives an empty text. Valid until the next append.
    char* ptr(std::int32_t offset) noexcept;
    char const* ptr(std::int32_t offset) const noexcept;

    void reset(int generation) noexcept;
    int generation() const noexcept { return m_generation; }

    // Bytes in use.
    int size() const noexcept { return m_size; }

private:
    // Appends n uninitialised bytes and returns their offset, or -1 past the limit.
    std::int32_t append(std::int64_t n);
    // Makes room for `size` bytes, keeping the used ones; new bytes stay uninitialised, since a
    // formatted line reserves far more than it writes.
    void reserve(std::int64_t size);

    std::unique_ptr<char[]> m_storage;
    int m_size = 0;
    std::int64_t m_capacity = 0;
    int m_generation = 0;
    std::int64_t m_limit = max_size;
};

} // namespace quillon
