// The peer id sent to peers: the configured fingerprint, then random characters.
#pragma once

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class session_settings;

// The `peer_fingerprint` setting, cut to 20 bytes, then random characters of the URL-safe set.
sha1_hash generate_peer_id(session_settings const& settings);

} // namespace quillon::aux
