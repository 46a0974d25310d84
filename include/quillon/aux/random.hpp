// Random numbers: a fast generator per thread, and cryptographic bytes from OpenSSL.
#pragma once

#include <cstdint>
#include <random>
#include <span>

namespace quillon::aux {

// The calling thread's generator, seeded from the random device on first use.
std::mt19937& random_engine();

// A uniform integer in [0, max]; random(0) draws nothing.
std::uint32_t random(std::uint32_t max);

// Fills the buffer from the thread's generator, one draw per byte.
void random_bytes(std::span<char> buffer);

// Fills the buffer with characters of the URL-safe alphabet.
void random_url_chars(std::span<char> dest);

// Fills the buffer from OpenSSL's generator; throws system_error with
// errors::no_entropy when that fails.
void crypto_random_bytes(std::span<char> buffer);

} // namespace quillon::aux
