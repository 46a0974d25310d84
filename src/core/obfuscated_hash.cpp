// The hash an encrypted handshake names a torrent by.
#include "quillon/aux/obfuscated_hash.hpp"

#include "quillon/hasher.hpp"

namespace quillon::aux {

sha1_hash obfuscated_hash(sha1_hash const& key)
{
    hasher h("req2", 4);
    h.update({key.data(), key.size()});
    return h.final();
}

} // namespace quillon::aux
