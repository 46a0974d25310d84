// The "upnp" category.
#include "quillon/upnp_error.hpp"

#include <algorithm>
#include <string>

namespace quillon {

namespace {

struct upnp_error_row
{
    int code;
    char const* message;
};

// Sorted by code.
constexpr upnp_error_row upnp_errors[] = {
    {0, "no error"},
    {402, "Invalid Arguments"},
    {501, "Action Failed"},
    {714, "The specified value does not exist in the array"},
    {715, "The source IP address cannot be wild-carded"},
    {716, "The external port cannot be wild-carded"},
    {718, "The port mapping entry specified conflicts with a mapping assigned previously to another client"},
    {724, "Internal and External port values must be the same"},
    {725, "The NAT implementation only supports permanent lease times on port mappings"},
    {726, "RemoteHost must be a wildcard and cannot be a specific IP address or DNS name"},
    {727, "ExternalPort must be a wildcard and cannot be a specific port "},
};
// message() searches by halving, which needs sorted rows. A row added out of order stops the
// build.
static_assert(std::ranges::is_sorted(upnp_errors, {}, &upnp_error_row::code));

class upnp_error_category final : public boost::system::error_category
{
public:
    char const* name() const noexcept override { return "upnp"; }

    std::string message(int code) const override
    {
        // The search gives the first row whose code is not smaller, so the code must be compared
        // as well: 500 lands on the row of 501, and 800 lands on the end. Both give the text for
        // unknown codes.
        auto const row = std::ranges::lower_bound(upnp_errors, code, {}, &upnp_error_row::code);
        if (row != std::end(upnp_errors) && row->code == code) return row->message;
        return "unknown UPnP error (" + std::to_string(code) + ")";
    }
};

// Error codes keep a pointer to their category and compare it by address, so there must be one
// instance. constinit has it ready before dynamic initialisation of other globals begins.
constinit upnp_error_category const upnp_category_instance;

} // namespace

boost::system::error_category const& upnp_category() { return upnp_category_instance; }

} // namespace quillon
