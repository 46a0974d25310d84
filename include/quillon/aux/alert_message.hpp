// Alert messages formatted printf-style into a buffer of fixed size.
#pragma once

#include <cstddef>
#include <string>

namespace quillon::aux {

// The formatted text as a buffer of `size` bytes holds it: cut to size - 1 characters.
std::string format_message(std::size_t size, char const* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace quillon::aux
