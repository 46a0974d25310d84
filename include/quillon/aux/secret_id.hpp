// DHT node ids that carry a mark only this process can make, so that it recognises its own ids
// (an incoming peer asking for one as an info-hash is probing us) without keeping a list.
#pragma once

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// Writes a random value into bytes 12-15 and its keyed digest into bytes 16-19; bytes 0-11 stay.
// Draws the process's secret on first use.
void make_id_secret(sha1_hash& id);

// True when bytes 16-19 are the mark of bytes 12-15; false for every id until the secret is drawn.
bool verify_secret_id(sha1_hash const& id);

} // namespace quillon::aux
