// Names the client behind an arbitrary 20-byte peer id.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "quillon/identify_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    char bytes[20] = {};
    std::copy_n(reinterpret_cast<char const*>(data), std::min(size, sizeof(bytes)), bytes);
    quillon::sha1_hash const peer_id(bytes);
    quillon::identify_client(peer_id);
    quillon::client_fingerprint(peer_id);
    return 0;
}
