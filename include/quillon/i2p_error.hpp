// The "i2p error" category: results of the I2P SAM bridge.
#pragma once

#include <boost/system/error_code.hpp>

namespace quillon {

// Codes are built as {value, i2p_category()}; the values are not an error-code enumeration.
namespace i2p_errors {

enum i2p_error_code : int
{
    no_error,
    parse_failed,
    cant_reach_peer,
    i2p_error,
    invalid_key,
    invalid_id,
    timeout,
    key_not_found,
    duplicated_id,
    num_errors
};

} // namespace i2p_errors

boost::system::error_category const& i2p_category();

} // namespace quillon
