// The SHA-1 and SHA-256 hashers over OpenSSL's EVP interface.
#include "quillon/hasher.hpp"

#include <new>
#include <utility>

#include <boost/assert.hpp>
#include <openssl/evp.h>

namespace quillon {
namespace {

// Fetching by name is costly, so each descriptor is fetched once per process
// and kept; the built-in one serves when the fetch finds nothing.
EVP_MD const* fetch_once(char const* name, EVP_MD const* (*builtin)())
{
    // A fetched descriptor comes with a reference that is not released here, so this must run once
    // per digest and not once per hasher.
    EVP_MD const* md = EVP_MD_fetch(nullptr, name, nullptr);
    return md != nullptr ? md : builtin();
}

template <typename Digest>
EVP_MD const* descriptor();

template <>
EVP_MD const* descriptor<sha1_hash>()
{
    // A local static is set up on the first call, and the language makes concurrent first calls
    // wait for it.
    static EVP_MD const* const md = fetch_once("SHA1", EVP_sha1);
    return md;
}

template <>
EVP_MD const* descriptor<sha256_hash>()
{
    static EVP_MD const* const md = fetch_once("SHA256", EVP_sha256);
    return md;
}

} // namespace

template <typename Digest>
basic_hasher<Digest>::basic_hasher() : m_context(EVP_MD_CTX_new())
{
    if (m_context == nullptr) throw std::bad_alloc();
    EVP_DigestInit_ex(m_context, descriptor<Digest>(), nullptr);
}

// The delegated constructor has finished before update() runs, so the destructor frees the context
// if anything throws from here on.
template <typename Digest>
basic_hasher<Digest>::basic_hasher(std::span<char const> data) : basic_hasher()
{
    update(data);
}

template <typename Digest>
basic_hasher<Digest>::basic_hasher(char const* data, std::int32_t len) : basic_hasher()
{
    update(data, len);
}

// The source is left with a null context: it may be destroyed or assigned to, but update(),
// final() and reset() assert against it.
template <typename Digest>
basic_hasher<Digest>::basic_hasher(basic_hasher&& other) noexcept : m_context(std::exchange(other.m_context, nullptr))
{}

template <typename Digest>
basic_hasher<Digest>& basic_hasher<Digest>::operator=(basic_hasher&& other) noexcept
{
    // The old context goes to the other object, which frees it when destroyed; moving an object to
    // itself changes nothing.
    std::swap(m_context, other.m_context);
    return *this;
}

template <typename Digest>
basic_hasher<Digest>::~basic_hasher()
{
    if (m_context != nullptr) EVP_MD_CTX_free(m_context);
}

template <typename Digest>
basic_hasher<Digest>& basic_hasher<Digest>::update(std::span<char const> data)
{
    BOOST_ASSERT(m_context != nullptr);
    EVP_DigestUpdate(m_context, data.data(), data.size());
    return *this;
}

template <typename Digest>
basic_hasher<Digest>& basic_hasher<Digest>::update(char const* data, std::int32_t len)
{
    // A negative length would become a huge size in the cast below.
    BOOST_ASSERT(len >= 0);
    return update({data, static_cast<std::size_t>(len)});
}

// Writes the digest straight into the result, whose storage must hold the full output: 20 bytes
// for SHA-1, 32 for SHA-256. The context is then finished, and reset() has to come before the next
// update().
template <typename Digest>
Digest basic_hasher<Digest>::final()
{
    BOOST_ASSERT(m_context != nullptr);
    Digest digest;
    EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char*>(digest.data()), nullptr);
    return digest;
}

template <typename Digest>
void basic_hasher<Digest>::reset()
{
    BOOST_ASSERT(m_context != nullptr);
    // Starts a new hash in the same context, which saves an allocation.
    EVP_DigestInit_ex(m_context, descriptor<Digest>(), nullptr);
}

// The member templates are defined in this file only, so another digest type needs its own line
// here to link.
template class basic_hasher<sha1_hash>;
template class basic_hasher<sha256_hash>;

} // namespace quillon
