// Decoding the bencoded reply of an HTTP tracker.
#pragma once

#include <span>

#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon {
class bdecode_node;
}

namespace quillon::aux {

// An announce reply, or with the scrape flag the scrape counts of info_hash. A failure sets ec
// (a "bdecode" code or invalid_tracker_response through invalid_peers_entry) and returns what
// was read before it, with the tracker's "failure reason" when it sent one.
struct tracker_response parse_tracker_response(std::span<char const> body, error_code& ec,
                                               tracker_request_flags_t flags, sha1_hash const& info_hash);

// One peer of a dictionary-form "peers" list; false (with ec) when the entry is unusable.
bool extract_peer_info(bdecode_node const& info, peer_entry& ret, error_code& ec);

} // namespace quillon::aux
