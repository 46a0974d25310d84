// Formatting alert messages into their fixed-size buffers.
#include "quillon/aux/alert_message.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace quillon::aux {

std::string format_message(std::size_t size, char const* format, ...)
{
    std::string ret(size, '\0');
    std::va_list args;
    va_start(args, format);
    int const needed = std::vsnprintf(ret.data(), size, format, args);
    va_end(args);
    // vsnprintf returns the full length even when it cut the text: with size 10 and 25 characters
    // needed, 9 remain. Size 0 is handled apart because size - 1 would wrap.
    ret.resize(needed < 0 || size == 0 ? 0 : std::min(static_cast<std::size_t>(needed), size - 1));
    return ret;
}

} // namespace quillon::aux
