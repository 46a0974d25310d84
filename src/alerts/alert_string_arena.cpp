// Appending texts, buffers, reserved regions and formatted lines to an alert string arena.
#include "quillon/alert_string_arena.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillon {

namespace {
// What ptr() gives for "no datum": callers may write nothing into it.
char empty_text[1] = {'\0'};

// A formatted line reserves room for this many characters before it knows its length.
constexpr int format_reserve = 512;

constexpr std::string_view format_error_text = "(format error)";
} // namespace

// Growing moves the storage, so pointers from ptr() go stale while offsets stay good. Just the
// first m_size bytes are carried over; anything written beyond them is lost.
void alert_string_arena::reserve(std::int64_t size)
{
    if (size <= m_capacity) return;
    // Doubling keeps repeated small appends cheap: from 100, a need for 120 gives 200, while a
    // need for 500 gives 500.
    std::int64_t const capacity = std::max(size, m_capacity * 2);
    auto fresh = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(capacity));
    if (m_size > 0) std::memcpy(fresh.get(), m_storage.get(), static_cast<std::size_t>(m_size));
    m_storage = std::move(fresh);
    m_capacity = capacity;
}

std::int32_t alert_string_arena::append(std::int64_t n)
{
    std::int64_t const pos = m_size;
    // The limit itself is out of reach: with a limit of 100 and 90 bytes used, 9 more fit and 10
    // give -1, leaving the arena unchanged.
    if (pos + n >= m_limit) return -1;
    reserve(pos + n);
    m_size = static_cast<int>(pos + n);
    return static_cast<std::int32_t>(pos);
}

std::int32_t alert_string_arena::copy_string(std::string_view text)
{
    if (size() + static_cast<std::int64_t>(text.size()) >= m_limit) return -1;
    std::int32_t const pos = append(static_cast<std::int64_t>(text.size()) + 1);
    if (pos < 0) return -1;
    char* out = m_storage.get() + pos;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return pos;
}

// Adds no terminator, so the caller has to keep the length along with the offset.
std::int32_t alert_string_arena::copy_buffer(std::span<char const> bytes)
{
    if (bytes.empty()) return -1;
    std::int32_t const pos = append(static_cast<std::int64_t>(bytes.size()));
    if (pos < 0) return -1;
    std::memcpy(m_storage.get() + pos, bytes.data(), bytes.size());
    return pos;
}

std::int32_t alert_string_arena::allocate(int n)
{
    if (n <= 0) return -1;
    return append(n);
}

std::int32_t alert_string_arena::format_string(char const* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::int32_t const ret = format_string(format, args);
    va_end(args);
    return ret;
}

std::int32_t alert_string_arena::format_string(char const* format, std::va_list args)
{
    int const pos = m_size;
    // Tests the full reserve up front, so near the limit even a short line is refused: with a
    // limit of 600 and 100 bytes used, 612 is too much.
    if (pos + std::int64_t(format_reserve) >= m_limit) return -1;

    std::int64_t len = format_reserve;
    for (;;)
    {
        reserve(pos + len + 1);
        std::va_list pass;
        // vsnprintf uses up the list it is given, and a long line needs a second pass, so each
        // pass gets its own copy.
        va_copy(pass, args);
        int const needed = std::vsnprintf(m_storage.get() + pos, static_cast<std::size_t>(len + 1), format, pass);
        va_end(pass);

        if (needed < 0)
        {
            if (pos > m_limit - 15) return -1;
            return copy_string(format_error_text);
        }
        if (needed <= len)
        {
            m_size = static_cast<int>(pos + len + 1);
            return pos;
        }
        // A line needing 700 characters fails the first pass at 512, then fits the second, which
        // has 701 bytes with the terminator.
        len = needed;
        if (pos + len >= m_limit) return -1;
    }
}

char* alert_string_arena::ptr(std::int32_t offset) noexcept
{
    return offset < 0 ? empty_text : m_storage.get() + offset;
}

char const* alert_string_arena::ptr(std::int32_t offset) const noexcept
{
    return offset < 0 ? empty_text : m_storage.get() + offset;
}

// Keeps the storage for reuse. Offsets handed out earlier no longer refer to their data once new
// appends overwrite it.
void alert_string_arena::reset(int generation) noexcept
{
    m_size = 0;
    m_generation = generation;
}

} // namespace quillon
