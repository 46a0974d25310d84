// Where the send stream changes cipher: barriers in the queued bytes, each naming the plugin that
// encrypts the bytes up to it, applied lazily when the send path reaches them; and the plugin that
// decrypts received bytes.
#pragma once

#include <climits>
#include <list>
#include <memory>
#include <span>
#include <tuple>

#include "quillon/crypto_plugin.hpp"

namespace quillon::aux {

class encryption_handler
{
public:
    // The number of bytes from here on a barrier covers when it has no end.
    static constexpr int unbounded = INT_MAX;

    // Encrypts in place the bytes about to be sent that the first barrier covers; returns the
    // number of bytes that may go out before the next barrier, and buffers to send first.
    crypto_plugin::encrypt_result encrypt(std::span<std::span<char> const> buffers);

    // A new cipher from the current end of the queue (null: plaintext). pending_encryption is the
    // number of bytes queued since the last barrier was placed. True when the caller must place a
    // barrier at the current end of its queue (the first switch to a cipher).
    bool switch_send_crypto(std::shared_ptr<crypto_plugin> plugin, int pending_encryption);

    void switch_recv_crypto(std::shared_ptr<crypto_plugin> plugin) { m_dec_handler = std::move(plugin); }
    crypto_plugin* dec_handler() const { return m_dec_handler.get(); }

    // True while every byte queued from now on will be encrypted.
    bool is_send_encrypted() const { return !m_send_barriers.empty() && m_send_barriers.back().next == unbounded; }

private:
    struct barrier
    {
        std::shared_ptr<crypto_plugin> plugin;
        // The queued bytes this plugin still has to encrypt.
        int next;
    };

    std::list<barrier> m_send_barriers;
    std::shared_ptr<crypto_plugin> m_dec_handler;
};

} // namespace quillon::aux
