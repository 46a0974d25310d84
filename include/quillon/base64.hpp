// Base64 text of bytes: HTTP basic authorisation and I2P destinations.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// RFC 4648 base64 with '=' padding.
std::string base64encode(std::string_view bytes);

} // namespace quillon
