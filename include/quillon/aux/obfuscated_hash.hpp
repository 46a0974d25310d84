// The hash an encrypted handshake names a torrent by.
#pragma once

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// SHA-1("req2" + key).
sha1_hash obfuscated_hash(sha1_hash const& key);

} // namespace quillon::aux
