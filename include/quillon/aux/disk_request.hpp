// The check every back end makes of a read or write request before it becomes a job.
#pragma once

#include "quillon/peer_request.hpp"
#include "quillon/storage_error.hpp"

namespace quillon {
class file_storage;
}

namespace quillon::aux {

// Empty when r lies inside one block-sized range of a piece of files; otherwise "invalid request
// message" with file -1 and the operation file_read.
storage_error check_request(peer_request const& r, file_storage const& files) noexcept;

} // namespace quillon::aux
