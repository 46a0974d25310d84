// Reads arbitrary bytes as a saved DHT state, saves it and reads that again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/kademlia/dht_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    error_code ec;
    bdecode_node const root = bdecode(input, ec);
    if (ec) return 0;
    dht::dht_state const state = dht::read_dht_state(root);
    std::vector<char> written;
    bencode(written, dht::save_dht_state(state));
    bdecode_node const again = bdecode(written, ec);
    if (!ec) dht::read_dht_state(again);
    return 0;
}
