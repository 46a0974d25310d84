// What an I2P name lookup (".b32.i2p" and other names) answers with: the full destination of the
// name, or an error.
#pragma once

#include <functional>
#include <string_view>

#include "quillon/error_code.hpp"

namespace quillon::aux {

// Runs on the network thread; the destination is empty on an error.
using i2p_lookup_handler = std::function<void(error_code const&, std::string_view destination)>;

} // namespace quillon::aux
