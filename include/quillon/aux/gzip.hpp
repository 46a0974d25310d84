// Inflating gzip-compressed HTTP bodies: the gzip member reader and its DEFLATE decoder.
#pragma once

#include "quillon/error_code.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace quillon::aux {

// Inflates one whole gzip member into out, growing it from 4096 bytes up to maximum_size. The
// trailer's CRC and length are not checked. On failure ec holds a "gzip error" code (or
// out of memory) and out's contents are unspecified.
void gunzip_body(std::span<char const> in, std::vector<char>& out, int maximum_size, error_code& ec);

enum class inflate_status : int
{
    done = 0,
    output_full = 1,
    input_ended = 2,
    invalid_block_type = -1,
    stored_length_mismatch = -2,
    too_many_codes = -3,
    incomplete_code_length_code = -4,
    repeat_without_first_length = -5,
    repeat_past_end = -6,
    bad_literal_length_lengths = -7,
    bad_distance_lengths = -8,
    missing_end_of_block = -9,
    invalid_code = -10,
    distance_too_far_back = -11,
};

// Decodes raw DEFLATE data in one go, without a window across calls. With a null output it only
// counts. On done or a format fault the sizes are updated to the bytes produced and consumed;
// on output_full and input_ended they are left as they were.
inflate_status inflate_raw(char* output, std::size_t& output_size, char const* input, std::size_t& input_size);

} // namespace quillon::aux
