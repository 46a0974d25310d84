// The "gzip error" category.
#include "quillon/gzip_error.hpp"

#include "quillon/aux/table_error_category.hpp"

#include <iterator>

namespace quillon {

namespace {

// Gives gzip error codes their texts: the number of a code is its index in this table, and
// make_error_code() pairs that number with the one category object built over the table.
constexpr char const* gzip_messages[] = {
    "no error",
    "invalid gzip header",
    "inflated data too large",
    "available inflate data did not terminate",
    "output space exhausted before completing inflate",
    "invalid block type (type == 3)",
    "stored block length did not match one's complement",
    "dynamic block code description: too many length or distance codes",
    "dynamic block code description: code lengths codes incomplete",
    "dynamic block code description: repeat lengths with no first length",
    "dynamic block code description: repeat more than specified lengths",
    "dynamic block code description: invalid literal/length code lengths",
    "dynamic block code description: invalid distance code lengths",
    "invalid literal/length or distance code in fixed or dynamic block",
    "distance is too far back in fixed or dynamic block",
    "unknown gzip error",
};
// Only the counts are compared, so a text in the wrong place still compiles; a new code and its
// text must go in at the same position.
static_assert(std::size(gzip_messages) == gzip_errors::error_code_max);

// constinit forces initialization at compile time, so static initializers in other source files
// can already make these error codes.
constinit aux::table_error_category const gzip_category_instance("gzip error", gzip_messages, "Unknown error");

} // namespace

boost::system::error_code gzip_errors::make_error_code(error_code_enum e) { return {e, gzip_category_instance}; }

} // namespace quillon
