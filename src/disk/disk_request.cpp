// Refusing requests that no back end can serve.
#include "quillon/aux/disk_request.hpp"

#include "quillon/disk_buffer_holder.hpp"
#include "quillon/file_storage.hpp"

#include <cstdint>

namespace quillon::aux {

storage_error check_request(peer_request const& r, file_storage const& files) noexcept
{
    // The request comes from a peer; a length beyond one buffer would overrun it, and a range
    // outside the piece would read or write another piece's bytes.
    bool const valid = r.length >= 1 && r.length <= default_block_size && r.start >= 0 && r.piece >= piece_index_t(0)
                       && r.piece < piece_index_t(files.num_pieces())
                       && std::int64_t{r.start} + r.length <= files.piece_size(r.piece);
    if (valid) return {};
    return storage_error(errors::make_error_code(errors::invalid_request), file_index_t(-1), operation_t::file_read);
}

} // namespace quillon::aux
