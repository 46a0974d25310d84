// RC4, our own: OpenSSL 3 only offers it from its legacy provider.
#include "quillon/aux/rc4_handler.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quillon::aux {

namespace {

// The keystream bytes every key schedule discards, against the known weak start of RC4.
constexpr std::size_t discarded_keystream = 1024;

void set_key(std::span<char const> key, rc4_state& state)
{
    rc4_init(key, state);
    std::array<char, discarded_keystream> scratch{};
    rc4_process(scratch, state);
}

} // namespace

void rc4_init(std::span<char const> key, rc4_state& state)
{
    for (std::uint32_t i = 0; i < 256; ++i) state.t[i] = i;
    state.x = 0;
    state.y = 0;
    if (key.empty()) return;

    std::size_t const key_len = std::min<std::size_t>(key.size(), 256);
    std::uint32_t j = 0;
    for (std::size_t i = 0; i < 256; ++i)
    {
        j = (j + state.t[i] + static_cast<unsigned char>(key[i % key_len])) & 0xff;
        std::swap(state.t[i], state.t[j]);
    }
}

void rc4_process_bytewise(std::span<char> buffer, rc4_state& state)
{
    std::uint32_t x = state.x;
    std::uint32_t y = state.y;
    auto& t = state.t;
    for (char& c : buffer)
    {
        x = (x + 1) & 0xff;
        y = (y + t[x]) & 0xff;
        std::swap(t[x], t[y]);
        c = static_cast<char>(static_cast<unsigned char>(c) ^ t[(t[x] + t[y]) & 0xff]);
    }
    state.x = x;
    state.y = y;
}

void rc4_process(std::span<char> buffer, rc4_state& state)
{
    // Short messages do not repay copying the table to bytes and back.
    if (buffer.size() < 256) return rc4_process_bytewise(buffer, state);

    // A byte table and byte-wide indices, which wrap by themselves, run faster than the stored form.
    std::uint8_t x = static_cast<std::uint8_t>(state.x);
    std::uint8_t y = static_cast<std::uint8_t>(state.y);
    std::array<std::uint8_t, 256> t;
    for (std::size_t i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(state.t[i]);
    auto next = [&]() -> std::uint64_t {
        ++x;
        std::uint8_t const tx = t[x];
        y = static_cast<std::uint8_t>(y + tx);
        std::uint8_t const ty = t[y];
        t[x] = ty;
        t[y] = tx;
        return t[static_cast<std::uint8_t>(tx + ty)];
    };

    // Eight keystream bytes per step, xored as one word; the result is that of the byte loop.
    char* p = buffer.data();
    std::size_t n = buffer.size();
    for (; n >= 8; n -= 8, p += 8)
    {
        std::uint64_t k = next();
        k |= next() << 8;
        k |= next() << 16;
        k |= next() << 24;
        k |= next() << 32;
        k |= next() << 40;
        k |= next() << 48;
        k |= next() << 56;
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= k;
        std::memcpy(p, &word, 8);
    }
    for (; n > 0; --n, ++p) *p = static_cast<char>(static_cast<unsigned char>(*p) ^ next());
    for (std::size_t i = 0; i < 256; ++i) state.t[i] = t[i];
    state.x = x;
    state.y = y;
}

void rc4_handler::set_incoming_key(std::span<char const> key)
{
    m_decrypt = true;
    set_key(key, m_recv);
}

void rc4_handler::set_outgoing_key(std::span<char const> key)
{
    m_encrypt = true;
    set_key(key, m_send);
}

crypto_plugin::encrypt_result rc4_handler::encrypt(std::span<std::span<char> const> buffers)
{
    if (!m_encrypt) return {0, {}};
    int total = 0;
    for (auto b : buffers)
    {
        if (b.empty()) continue;
        rc4_process(b, m_send);
        total += static_cast<int>(b.size());
    }
    return {total, {}};
}

crypto_plugin::decrypt_result rc4_handler::decrypt(std::span<std::span<char> const> buffers)
{
    if (!m_decrypt) return {0, 0, 0};
    int total = 0;
    for (auto b : buffers)
    {
        rc4_process(b, m_recv);
        total += static_cast<int>(b.size());
    }
    return {0, total, 0};
}

void rc4_handler::encrypt(std::span<char> buffer)
{
    if (m_encrypt) rc4_process(buffer, m_send);
}

void rc4_handler::decrypt(std::span<char> buffer)
{
    if (m_decrypt) rc4_process(buffer, m_recv);
}

} // namespace quillon::aux
