// The "pcp error" category.
#include "quillon/pcp_error.hpp"

#include "quillon/aux/table_error_category.hpp"

namespace quillon {

namespace {

// Indexed by PCP result code.
constexpr char const* pcp_messages[] = {
    "success",
    "unsupported version",
    "not authorized",
    "malformed request",
    "unsupported opcode",
    "unsupported option",
    "malformed option",
    "network failure",
    "no resources",
    "unsupported protocol",
    "user exceeded quota",
    "cannot provide external",
    "address mismatch",
    "excessive remote peers",
};

// constinit makes the compiler refuse any run-time initialization, so the category is ready even
// for error codes made while other files' globals are constructed.
constinit aux::table_error_category const pcp_category_instance("pcp error", pcp_messages, "Unknown error");

} // namespace

// Hands out the same object on each call, so that codes from different callers compare equal.
boost::system::error_category const& pcp_category() { return pcp_category_instance; }

} // namespace quillon
