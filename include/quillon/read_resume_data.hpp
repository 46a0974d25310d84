// Reading a torrent's saved resume data back into add_torrent_params.
#pragma once

#include <cstdint>
#include <span>

#include "quillon/add_torrent_params.hpp"
#include "quillon/error_code.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

class bdecode_node;

// `piece_limit` bounds the packed bitfields and the embedded metadata. On failure ec is set and
// the record holds what was read before it (a default record when the root or the format tag is
// wrong). Unknown keys are ignored and a key of the wrong type counts as absent.
add_torrent_params read_resume_data(bdecode_node const& rd, error_code& ec,
                                    std::int32_t piece_limit = decode_limits{}.max_pieces);
// Decodes the buffer within the limits' depth and token bounds first; a decoding failure gives a
// default record.
add_torrent_params read_resume_data(std::span<char const> buffer, error_code& ec, decode_limits const& limits = {});
// Throws system_error on any failure, also one that leaves a partly filled record.
add_torrent_params read_resume_data(std::span<char const> buffer, decode_limits const& limits = {});

} // namespace quillon
