// The "i2p error" category.
#include "quillon/i2p_error.hpp"

#include "quillon/aux/table_error_category.hpp"

#include <iterator>

namespace quillon {

namespace {

// Gives i2p error codes their texts: the code is the index into this table, and i2p_category()
// returns the one category object built over it.
constexpr char const* i2p_messages[] = {
    "no error",   "parse failed", "cannot reach peer", "i2p error",     "invalid key",
    "invalid id", "timeout",      "key not found",     "duplicated id",
};
// Adding a code without its text stops the build here.
static_assert(std::size(i2p_messages) == i2p_errors::num_errors);

constinit aux::table_error_category const i2p_category_instance("i2p error", i2p_messages, "unknown error");

} // namespace

boost::system::error_category const& i2p_category() { return i2p_category_instance; }

} // namespace quillon
