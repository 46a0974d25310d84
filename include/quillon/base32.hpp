// Base32 text of bytes: magnet-link info-hashes and I2P host names.
#pragma once

#include <string>
#include <string_view>

namespace quillon {

// RFC 4648 base32, letters in either case, '1' read as 'I' and '=' as padding.
// Any other character makes the result empty.
std::string base32decode(std::string_view text);

// Lower-case base32 without padding, the form of I2P host names.
std::string base32encode_i2p(std::string_view bytes);

} // namespace quillon
