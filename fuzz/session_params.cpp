// Reads arbitrary bytes as saved session parameters, writes them back and reads that again.
#include <cstddef>
#include <cstdint>

#include "quillon/session_params.hpp"
#include "saved_state_round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    return read_write_read(
        data, size, [](bdecode_node const& e) { return read_session_params(e); },
        [](session_params const& params) { return write_session_params_buf(params); });
}
