// SHA-1 and SHA-256 over data given in pieces, each hasher owning one OpenSSL digest context.
#pragma once

#include <cstdint>
#include <span>

#include "quillon/sha1_hash.hpp"

// OpenSSL's EVP_MD_CTX, named here without pulling in its headers.
struct evp_md_ctx_st;

namespace quillon {

// Digest is sha1_hash (SHA-1) or sha256_hash (SHA-256). Only a moved-from
// hasher lacks a context; it may then only be destroyed or assigned to.
template <typename Digest>
class basic_hasher
{
public:
    // Throws std::bad_alloc when no context can be made.
    basic_hasher();
    explicit basic_hasher(std::span<char const> data);
    basic_hasher(char const* data, std::int32_t len);

    basic_hasher(basic_hasher&& other) noexcept;
    basic_hasher& operator=(basic_hasher&& other) noexcept;
    basic_hasher(basic_hasher const&) = delete;
    basic_hasher& operator=(basic_hasher const&) = delete;
    ~basic_hasher();

    basic_hasher& update(std::span<char const> data);
    basic_hasher& update(char const* data, std::int32_t len);

    // The digest of everything fed since construction or reset; all zero if
    // the library fails. Hashing again needs reset().
    Digest final();

    // Starts a new digest in the same context.
    void reset();

private:
    evp_md_ctx_st* m_context;
};

extern template class basic_hasher<sha1_hash>;
extern template class basic_hasher<sha256_hash>;

using hasher = basic_hasher<sha1_hash>;
using hasher256 = basic_hasher<sha256_hash>;

} // namespace quillon
