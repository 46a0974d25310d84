// The "gzip error" category: failures of the gzip inflater.
#pragma once

#include <boost/system/error_code.hpp>

namespace quillon::gzip_errors {

enum error_code_enum : int
{
    no_error,
    invalid_gzip_header,
    inflated_data_too_large,
    data_did_not_terminate,
    space_exhausted,
    invalid_block_type,
    invalid_stored_block_length,
    too_many_length_or_distance_codes,
    code_lengths_codes_incomplete,
    repeat_lengths_with_no_first_length,
    repeat_more_than_specified_lengths,
    invalid_literal_length_code_lengths,
    invalid_distance_code_lengths,
    invalid_literal_code_in_block,
    distance_too_far_back_in_block,
    unknown_gzip_error,
    error_code_max
};

// The code {e, the "gzip error" category}.
boost::system::error_code make_error_code(error_code_enum e);

} // namespace quillon::gzip_errors

namespace boost::system {
template <>
struct is_error_code_enum<quillon::gzip_errors::error_code_enum> : std::true_type
{};
} // namespace boost::system
