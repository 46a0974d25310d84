// The error of the system call that just failed, taken from errno.
#pragma once

#include <cerrno>

#include "quillon/error_code.hpp"

namespace quillon::aux {

inline error_code last_error() noexcept { return error_code(errno, boost::system::generic_category()); }

} // namespace quillon::aux
