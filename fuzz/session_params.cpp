// Reads arbitrary bytes as saved session parameters, writes them back and reads that again.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/bdecode.hpp"
#include "quillon/session_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    error_code ec;
    bdecode_node const root = bdecode(input, ec);
    if (ec) return 0;
    session_params const params = read_session_params(root);
    std::vector<char> const written = write_session_params_buf(params);
    read_session_params(written);
    return 0;
}
