// Inflates arbitrary bytes as a gzip member under a large and a small output limit, and as raw
// DEFLATE data.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillon/aux/gzip.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    std::vector<char> out;
    error_code ec;
    aux::gunzip_body(input, out, 1 << 20, ec);
    aux::gunzip_body(input, out, 100, ec);

    std::vector<char> raw(4096);
    std::size_t produced = raw.size();
    std::size_t consumed = size;
    aux::inflate_raw(raw.data(), produced, input.data(), consumed);
    produced = 0;
    consumed = size;
    aux::inflate_raw(nullptr, produced, input.data(), consumed);
    return 0;
}
