// Reads arbitrary bytes as a saved DHT state, saves it and reads that again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quillon/bencode.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "saved_state_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    return read_write_read(
        data, size, [](bdecode_node const& e) { return dht::read_dht_state(e); },
        [](dht::dht_state const& state) {
            std::vector<char> out;
            bencode(out, dht::save_dht_state(state));
            return out;
        });
}
