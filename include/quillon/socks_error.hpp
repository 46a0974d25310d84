// The "socks" category: failures of a SOCKS proxy handshake.
#pragma once

#include <boost/system/error_code.hpp>

namespace quillon {

namespace socks_errors {

enum socks_error_code : int
{
    no_error,
    unsupported_version,
    unsupported_authentication_method,
    unsupported_authentication_version,
    authentication_error,
    username_required,
    general_failure,
    command_not_supported,
    no_identd,
    identd_error,
    num_errors
};

// The code {e, socks_category()}.
boost::system::error_code make_error_code(socks_error_code e);

} // namespace socks_errors

boost::system::error_category const& socks_category();

} // namespace quillon

namespace boost::system {
template <>
struct is_error_code_enum<quillon::socks_errors::socks_error_code> : std::true_type
{};
} // namespace boost::system
