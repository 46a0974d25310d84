// Hexadecimal text of byte strings, in both directions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quillon {

// 0-15 for a hex digit of either case, -1 for any other character.
int hex_digit_value(char c) noexcept;

// Two lower-case digits per byte, high nibble first.
std::string to_hex(std::span<char const> bytes);

// The same digits written into out, followed by a terminating zero; out holds 2n+1 characters.
void to_hex(std::span<char const> bytes, char* out) noexcept;

// Decodes digit pairs into out, which holds (size+1)/2 bytes. False at the first non-digit and
// for an odd length; bytes decoded before the failure stay written.
bool from_hex(std::string_view hex, char* out) noexcept;

} // namespace quillon
