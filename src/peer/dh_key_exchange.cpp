// Diffie-Hellman of message stream encryption, with OpenSSL's big numbers.
#include "quillon/aux/dh_key_exchange.hpp"

#include <memory>
#include <system_error>

#include <openssl/bn.h>

#include "quillon/aux/random.hpp"
#include "quillon/error_code.hpp"
#include "quillon/hasher.hpp"

namespace quillon::aux {

// Makes a Diffie-Hellman key pair and derives the shared secret from the peer's public key. Both
// constructors pass 20 private bytes to init, which raises the generator 2 to that exponent to get
// m_local_key; compute_secret later raises the remote key to the same exponent and fills m_secret
// and m_xor_mask. The constants are shared by the whole process, while the scratch contexts belong
// to each thread, so threads can compute side by side without a lock.
char const mse_prime_hex[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E"
    "3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A362100"
    "00000000090563";

namespace {

// Failures of the OpenSSL calls below all surface as this one error.
[[noreturn]] void throw_no_memory() { throw boost::system::system_error(errors::make_error_code(errors::no_memory)); }

template <typename T>
T* checked(T* p)
{
    if (p == nullptr) throw_no_memory();
    return p;
}

void check(int ok)
{
    if (ok != 1) throw_no_memory();
}

struct bn_free
{
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using bignum = std::unique_ptr<BIGNUM, bn_free>;

// The process-wide constants, made once on first use.
struct mse_constants
{
    bignum prime;
    bignum generator;
    bignum prime_minus_one;

    mse_constants()
    {
        BIGNUM* p = nullptr;
        if (BN_hex2bn(&p, mse_prime_hex) == 0) throw_no_memory();
        prime.reset(p);
        generator.reset(checked(BN_new()));
        check(BN_set_word(generator.get(), 2));
        prime_minus_one.reset(checked(BN_dup(prime.get())));
        check(BN_sub_word(prime_minus_one.get(), 1));
    }
};

mse_constants const& constants()
{
    // The language guarantees that a local static is initialised once, even if several threads
    // arrive together.
    static mse_constants const c;
    return c;
}

// The calling thread's scratch context and Montgomery form of the prime.
struct thread_contexts
{
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx{checked(BN_CTX_new()), &BN_CTX_free};
    std::unique_ptr<BN_MONT_CTX, decltype(&BN_MONT_CTX_free)> mont{checked(BN_MONT_CTX_new()), &BN_MONT_CTX_free};

    // Preparing the Montgomery form takes work that depends only on the prime, so it is done once
    // per thread and reused by each exponentiation.
    thread_contexts() { check(BN_MONT_CTX_set(mont.get(), constants().prime.get(), ctx.get())); }
};

thread_contexts& contexts()
{
    thread_local thread_contexts c;
    return c;
}

// base^exponent mod P into 96 big-endian bytes.
void power_mod_prime(BIGNUM const* base, BIGNUM const* exponent, mse_key& out)
{
    auto& c = contexts();
    bignum result(checked(BN_new()));
    check(BN_mod_exp_mont(result.get(), base, exponent, constants().prime.get(), c.ctx.get(), c.mont.get()));
    // Pads with leading zeros to the full width. Without that, a result with a small top byte
    // would come out shorter and shift the key.
    if (BN_bn2binpad(result.get(), reinterpret_cast<unsigned char*>(out.data()), mse_key_size) != mse_key_size)
        throw_no_memory();
}

} // namespace

dh_key_exchange::dh_key_exchange()
{
    std::array<char, 20> key;
    crypto_random_bytes(key);
    init(key);
}

dh_key_exchange::dh_key_exchange(std::span<char const, 20> private_key) { init(private_key); }

// Overwrites the private number before releasing its memory.
dh_key_exchange::~dh_key_exchange() { BN_clear_free(m_private_key); }

void dh_key_exchange::init(std::span<char const, 20> private_key)
{
    m_private_key = checked(
        BN_bin2bn(reinterpret_cast<unsigned char const*>(private_key.data()), int(private_key.size()), nullptr));
    power_mod_prime(constants().generator.get(), m_private_key, m_local_key);
}

bool dh_key_exchange::compute_secret(std::span<char const, mse_key_size> remote_key)
{
    bignum remote(checked(BN_bin2bn(reinterpret_cast<unsigned char const*>(remote_key.data()), mse_key_size, nullptr)));
    // 0, 1 and P - 1 (and anything not below P) would force a guessable secret.
    if (BN_cmp(remote.get(), constants().generator.get()) < 0) return false;
    // Accepted keys thus run from 2 to P - 2. On refusal m_secret and m_xor_mask keep their old
    // values.
    if (BN_cmp(remote.get(), constants().prime_minus_one.get()) >= 0) return false;

    power_mod_prime(remote.get(), m_private_key, m_secret);
    // The 4 leaves out the terminating zero. The secret is hashed at its full padded width, so
    // both sides hash identical bytes.
    m_xor_mask = hasher().update("req3", 4).update(m_secret).final();
    return true;
}

} // namespace quillon::aux
