// The stream cipher of a peer connection, applied in place to the bytes it sends and receives.
#pragma once

#include <span>
#include <tuple>

namespace quillon {

class crypto_plugin
{
public:
    // The bytes produced or consumed by decrypt: {consumed, produced, packet size}.
    using decrypt_result = std::tuple<int, int, int>;
    // The bytes encrypted in place, and buffers to send before them.
    using encrypt_result = std::tuple<int, std::span<std::span<char const> const>>;

    virtual ~crypto_plugin() = default;
    virtual void set_incoming_key(std::span<char const> key) = 0;
    virtual void set_outgoing_key(std::span<char const> key) = 0;
    virtual encrypt_result encrypt(std::span<std::span<char> const> buffers) = 0;
    virtual decrypt_result decrypt(std::span<std::span<char> const> buffers) = 0;
};

} // namespace quillon
