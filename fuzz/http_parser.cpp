// Feeds the HTTP parser an arbitrary message, whole and in growing slices, and strips its chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quillon/aux/http_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<char> buffer(data, data + size);
    for (int flags : {0, quillon::aux::http_parser::dont_decode_chunks})
    {
        quillon::aux::http_parser whole(flags);
        bool error = false;
        whole.incoming(std::span<char const>(buffer.data(), buffer.size()), error);

        // The first byte sets the slice size, so byte-wise and coarse feeding are both reached.
        std::size_t const step = size == 0 ? 1 : data[0] % 16 + 1;
        quillon::aux::http_parser sliced(flags);
        bool sliced_error = false;
        for (std::size_t n = 0; n < size;)
        {
            n = std::min(size, n + step);
            sliced.incoming(std::span<char const>(buffer.data(), n), sliced_error);
        }
        if (error != sliced_error) std::abort();
        if (!error && whole.header_finished())
        {
            auto const body = whole.get_body();
            auto const start = static_cast<std::size_t>(whole.body_start());
            whole.strip_chunk_headers(std::span<char>(buffer.data() + start, body.size()));
        }
    }
    return 0;
}
