// An independent message stream encryption peer's arithmetic for tests: OpenSSL big numbers and
// SHA-1 called directly, and a plain RC4, so no byte is checked against the engine's own writers.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>

namespace quillon::test {

using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Reads the bytes as one unsigned big-endian number, so leading zero bytes do not change the
// value; the returned pointer owns the BIGNUM and frees it.
inline bn_ptr bn_from_bytes(std::string_view bytes)
{
    return {BN_bin2bn(reinterpret_cast<unsigned char const*>(bytes.data()), int(bytes.size()), nullptr), &BN_free};
}

inline bn_ptr bn_from_word(unsigned long w)
{
    bn_ptr n(BN_new(), &BN_free);
    BN_set_word(n.get(), w);
    return n;
}

// The 768-bit safe prime published with message stream encryption.
inline bn_ptr mse_prime()
{
    BIGNUM* p = nullptr;
    // With p null, BN_hex2bn allocates the number itself, and the returned pointer takes ownership
    // of it.
    BN_hex2bn(&p, "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DDEF"
                  "9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A36210000000000090563");
    return {p, &BN_free};
}

// Left-pads with zero bytes to 96, the width of the 768-bit prime, so a small result keeps the
// fixed key length: the number 2 becomes 95 zero bytes and then 0x02. n must fit in 96 bytes.
inline std::string bn_to_key(BIGNUM const* n)
{
    std::string out(96, '\0');
    BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 96);
    return out;
}

// base^exponent mod P as a 96-byte key.
inline std::string power_mod_prime(BIGNUM const* base, std::string_view exponent)
{
    bn_ptr const p = mse_prime();
    bn_ptr const e = bn_from_bytes(exponent);
    bn_ptr r(BN_new(), &BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    BN_mod_exp(r.get(), base, e.get(), p.get(), ctx.get());
    return bn_to_key(r.get());
}

// The generator is 2, so this is 2^private_key mod P.
inline std::string public_key(std::string_view private_key)
{
    return power_mod_prime(bn_from_word(2).get(), private_key);
}

// Both ends get the same 96 bytes, since (2^a)^b and (2^b)^a are equal mod P.
inline std::string shared_secret(std::string_view remote_key, std::string_view private_key)
{
    return power_mod_prime(bn_from_bytes(remote_key).get(), private_key);
}

inline std::string sha1_of(std::string_view data)
{
    std::string out(20, '\0');
    EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, EVP_sha1(), nullptr);
    return out;
}

// The length of a decides the result's; b must be at least as long, and its extra bytes are
// ignored.
inline std::string xor_of(std::string a, std::string_view b)
{
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = char(a[i] ^ b[i]);
    return a;
}

// Plain RC4 with the first 1,024 keystream bytes dropped.
class reference_rc4
{
public:
    // Key must not be empty, as its length is the divisor that repeats it over the 256 steps.
    explicit reference_rc4(std::string_view key)
    {
        for (int i = 0; i < 256; ++i) m_s[std::size_t(i)] = static_cast<unsigned char>(i);
        unsigned j = 0;
        for (std::size_t i = 0; i < 256; ++i)
        {
            j = (j + m_s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xff;
            std::swap(m_s[i], m_s[j]);
        }
        std::string drop(1024, '\0');
        // Works on a copy whose result is discarded; only the advance of m_s, m_i and m_j matters.
        apply(drop);
    }

    // Encrypts and decrypts alike. The state carries over between calls, so a stream may be split
    // anywhere, but its bytes must come in order and each direction needs its own object.
    std::string apply(std::string data)
    {
        for (char& c : data)
        {
            m_i = (m_i + 1) & 0xff;
            m_j = (m_j + m_s[m_i]) & 0xff;
            std::swap(m_s[m_i], m_s[m_j]);
            c = char(static_cast<unsigned char>(c) ^ m_s[(m_s[m_i] + m_s[m_j]) & 0xff]);
        }
        return data;
    }

private:
    std::array<unsigned char, 256> m_s{};
    unsigned m_i = 0;
    unsigned m_j = 0;
};

} // namespace quillon::test
