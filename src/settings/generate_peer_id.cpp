// The peer id sent to peers.
#include "quillon/aux/generate_peer_id.hpp"

#include <algorithm>
#include <string>

#include "quillon/aux/random.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Builds an id from the peer_fingerprint setting, cut to the size of a sha1_hash if longer, and
// fills the remaining bytes with random characters from a 70-character alphabet.
sha1_hash generate_peer_id(session_settings const& settings)
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.!~*()";
    static_assert(sizeof(alphabet) - 1 == 70);
    std::string const print = settings.get_str(settings_pack::peer_fingerprint);
    sha1_hash ret;
    std::size_t const n = std::min(print.size(), std::size_t(sha1_hash::size()));
    std::copy_n(print.begin(), n, ret.begin());
    // sizeof(alphabet) is 71 with the closing zero, so 71 - 2 = 69 is the index of the last
    // character.
    for (auto it = ret.begin() + n; it != ret.end(); ++it) *it = alphabet[random(sizeof(alphabet) - 2)];
    return ret;
}

} // namespace quillon::aux
