// Reads arbitrary bytes as resume data, writes the result back and reads that again; with
// metadata, also writes the .torrent file the record holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillon/read_resume_data.hpp"
#include "quillon/write_resume_data.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    error_code ec;
    add_torrent_params const params = read_resume_data(input, ec);
    if (ec) return 0;

    std::vector<char> const written = write_resume_data_buf(params);
    add_torrent_params const again = read_resume_data(written, ec);
    // What we write we read back, with the same identity.
    if (ec || again.info_hashes != params.info_hashes) std::abort();

    if (params.ti)
    {
        try
        {
            write_torrent_file_buf(params, write_flags::allow_missing_piece_layer);
        }
        catch (system_error const&)
        {}
    }
    return 0;
}
