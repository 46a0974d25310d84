// The engine's own signature of a mutable DHT item, for a test's own DHT node to hand out.
#include "quillon_test.hpp"

#include "bytes.hpp"

#include "quillon/kademlia/item.hpp"

#include <boost/python/def.hpp>

#include <algorithm>
#include <cstdint>

namespace quillon::test {

namespace {

using python::bytes;

// The keys must be 32 and 64 bytes long; the value is the item's bencoded value.
dht::signature sign_mutable_item(bytes const& value, bytes const& salt, std::int64_t seq, bytes const& key,
                                 bytes const& secret)
{
    dht::public_key pk{};
    dht::secret_key sk{};
    std::copy_n(key.arr.begin(), std::min(key.arr.size(), pk.size()), pk.begin());
    std::copy_n(secret.arr.begin(), std::min(secret.arr.size(), sk.size()), sk.begin());
    return dht::sign_mutable_item(value.arr, salt.arr, seq, pk, sk);
}

} // namespace

void register_session_dht_tests() { boost::python::def("sign_mutable_item", &sign_mutable_item); }

} // namespace quillon::test
