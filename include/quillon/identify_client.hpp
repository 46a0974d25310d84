// Which client made a peer id: the parsed fingerprint and a readable name with version.
#pragma once

#include "quillon/fingerprint.hpp"
#include "quillon/sha1_hash.hpp"

#include <optional>
#include <string>

namespace quillon {

// The fingerprint of a dash-style ("-AZ5770-"), single-letter ("M4-20-8--", "S58B--") or
// three-number peer id; nothing for any other.
std::optional<fingerprint> client_fingerprint(sha1_hash const& peer_id);

// "quillon 2.1.2", "Transmission 2.94.0", "Unknown", "Generic", or "Unknown [" and the printable
// bytes of the id (others as '.') and "]".
std::string identify_client(sha1_hash const& peer_id);

} // namespace quillon
