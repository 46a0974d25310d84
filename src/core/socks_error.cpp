// The "socks" category.
#include "quillon/socks_error.hpp"

#include "quillon/aux/table_error_category.hpp"

#include <iterator>

namespace quillon {

namespace {

// Provides the error category for SOCKS failures: an error value selects its message by position,
// and make_error_code pairs a value with the category. The order of the messages therefore has to
// follow socks_error_code.
constexpr char const* socks_messages[] = {
    "SOCKS no error",
    "SOCKS unsupported version",
    "SOCKS unsupported authentication method",
    "SOCKS unsupported authentication version",
    "SOCKS authentication error",
    "SOCKS username required",
    "SOCKS general failure",
    "SOCKS command not supported",
    "SOCKS no identd running",
    "SOCKS identd could not identify username",
};
static_assert(std::size(socks_messages) == socks_errors::num_errors);

// Initialized at compile time, so other static initializers can already use it.
constinit aux::table_error_category const socks_category_instance("socks", socks_messages, "unknown error");

} // namespace

boost::system::error_category const& socks_category() { return socks_category_instance; }

boost::system::error_code socks_errors::make_error_code(socks_error_code e) { return {e, socks_category()}; }

} // namespace quillon
