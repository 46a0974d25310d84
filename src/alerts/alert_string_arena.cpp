// Appending texts, buffers, reserved regions and formatted lines to an alert string arena.
#include "quillon/alert_string_arena.hpp"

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

std::int32_t alert_string_arena::append(std::int64_t n)
{
    std::int64_t const pos = size();
    if (pos + n >= max_size) return -1;
    m_storage.resize(static_cast<std::size_t>(pos + n));
    return static_cast<std::int32_t>(pos);
}

std::int32_t alert_string_arena::copy_string(std::string_view text)
{
    if (size() + static_cast<std::int64_t>(text.size()) >= max_size) return -1;
    std::int32_t const pos = append(static_cast<std::int64_t>(text.size()) + 1);
    if (pos < 0) return -1;
    char* out = m_storage.data() + pos;
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return pos;
}

std::int32_t alert_string_arena::copy_buffer(std::span<char const> bytes)
{
    if (bytes.empty()) return -1;
    std::int32_t const pos = append(static_cast<std::int64_t>(bytes.size()));
    if (pos < 0) return -1;
    std::memcpy(m_storage.data() + pos, bytes.data(), bytes.size());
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
    std::int64_t const pos = size();
    if (pos + format_reserve >= max_size) return -1;

    std::int64_t len = format_reserve;
    for (;;)
    {
        m_storage.resize(static_cast<std::size_t>(pos + len + 1));
        std::va_list pass;
        va_copy(pass, args);
        int const needed = std::vsnprintf(m_storage.data() + pos, static_cast<std::size_t>(len + 1), format, pass);
        va_end(pass);

        if (needed < 0)
        {
            m_storage.resize(static_cast<std::size_t>(pos));
            if (pos > max_size - 15) return -1;
            return copy_string(format_error_text);
        }
        if (needed <= len) return static_cast<std::int32_t>(pos);
        len = needed;
        if (pos + len >= max_size)
        {
            m_storage.resize(static_cast<std::size_t>(pos));
            return -1;
        }
    }
}

char* alert_string_arena::ptr(std::int32_t offset) noexcept
{
    return offset < 0 ? empty_text : m_storage.data() + offset;
}

char const* alert_string_arena::ptr(std::int32_t offset) const noexcept
{
    return offset < 0 ? empty_text : m_storage.data() + offset;
}

void alert_string_arena::reset(int generation) noexcept
{
    m_storage.clear();
    m_generation = generation;
}

} // namespace quillon
