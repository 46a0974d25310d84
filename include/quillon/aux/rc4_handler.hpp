// RC4 for message stream encryption: one cipher state per direction.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quillon/crypto_plugin.hpp"

namespace quillon::aux {

struct rc4_state
{
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::array<std::uint32_t, 256> t{};
};

// The key schedule; an empty key leaves the identity permutation.
void rc4_init(std::span<char const> key, rc4_state& state);

// Encrypts or decrypts in place (the same operation).
void rc4_process(std::span<char> buffer, rc4_state& state);

// The byte-at-a-time reference that rc4_process must match; kept for tests and the benchmark.
void rc4_process_bytewise(std::span<char> buffer, rc4_state& state);

class rc4_handler final : public crypto_plugin
{
public:
    // Both run the key schedule and then drop the first 1,024 keystream bytes.
    void set_incoming_key(std::span<char const> key) override;
    void set_outgoing_key(std::span<char const> key) override;

    encrypt_result encrypt(std::span<std::span<char> const> buffers) override;
    decrypt_result decrypt(std::span<std::span<char> const> buffers) override;

    // Plain forms for a single buffer, used by the handshake.
    void encrypt(std::span<char> buffer);
    void decrypt(std::span<char> buffer);

private:
    rc4_state m_recv;
    rc4_state m_send;
    bool m_decrypt = false;
    bool m_encrypt = false;
};

} // namespace quillon::aux
