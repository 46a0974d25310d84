// Base64 text of bytes: HTTP basic authorisation and I2P destinations.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// RFC 4648 base64 with '=' padding.
std::string base64encode(std::string_view bytes);

// Base64 in the I2P alphabet ('-' and '~' for '+' and '/'), read up to the first '='.
// Throws system_error (invalid_escaped_string) on any other character.
std::string base64decode_i2p(std::string_view text);

} // namespace quillon
