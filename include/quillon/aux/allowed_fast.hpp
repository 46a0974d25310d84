// The allowed-fast set we grant a peer: pieces it may request while we choke it, drawn from the
// SHA-1 of its address and the info-hash, so that every peer behind one address gets the same set.
#pragma once

#include <vector>

#include "quillon/address.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

// Stops a set whose draws keep hitting granted pieces.
inline constexpr int allowed_fast_loop_limit = 500;

// The pieces to grant, in the order to send them, for a torrent of `num_pieces` pieces and a set
// of `set_size`. Pieces `peer_has` has (an empty bitfield has none) count towards the set but are
// not granted. All four bytes of an IPv4 address are used, all sixteen of an IPv6 one.
std::vector<piece_index_t> allowed_fast_set(address const& peer, sha1_hash const& info_hash, int num_pieces,
                                            int set_size, bitfield const& peer_has);

} // namespace quillon::aux
