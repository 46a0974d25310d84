// The content of pad files, which are never on disk: zeros.
#pragma once

#include "quillon/hasher.hpp"

#include <cstdint>
#include <span>

namespace quillon::aux {

// Feeds length zero bytes to the hasher, 64 at a time; returns length.
std::int64_t hash_zeroes(hasher& h, std::int64_t length);
std::int64_t hash_zeroes(hasher256& h, std::int64_t length);
// Fills the buffer with zeros; returns its length.
int read_zeroes(std::span<char> buffer) noexcept;

} // namespace quillon::aux
