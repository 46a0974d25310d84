// Lazy encryption of the send queue at its barriers.
#include "quillon/aux/encryption_handler.hpp"

#include <algorithm>

#include <boost/container/small_vector.hpp>

namespace quillon::aux {

crypto_plugin::encrypt_result encryption_handler::encrypt(std::span<std::span<char> const> buffers)
{
    if (m_send_barriers.empty()) return {unbounded, {}};
    barrier& first = m_send_barriers.front();
    int const limit = first.next;

    int processed = 0;
    std::span<std::span<char const> const> extra;
    int held = 0;
    if (limit == unbounded)
    {
        std::tie(processed, extra) = first.plugin->encrypt(buffers);
    }
    else
    {
        // Only the bytes up to the barrier; the list is copied and cut, the bytes stay in place.
        boost::container::small_vector<std::span<char>, 256> cut;
        for (auto b : buffers)
        {
            if (held == limit) break;
            std::size_t const take = std::min(b.size(), std::size_t(limit - held));
            cut.push_back(b.first(take));
            held += int(take);
        }
        if (held > 0) std::tie(processed, extra) = first.plugin->encrypt(cut);
    }

    int next_barrier = processed;
    if (limit != unbounded)
    {
        if (held < limit)
        {
            first.next = limit - held;
        }
        else
        {
            m_send_barriers.pop_front();
            // The stream is plaintext from here.
            if (m_send_barriers.empty()) next_barrier = unbounded;
        }
    }
    return {next_barrier, extra};
}

bool encryption_handler::switch_send_crypto(std::shared_ptr<crypto_plugin> plugin, int pending_encryption)
{
    bool place_barrier = false;
    if (!m_send_barriers.empty())
    {
        // The last barrier covers exactly what was queued since it was placed.
        auto const last = std::prev(m_send_barriers.end());
        for (auto i = m_send_barriers.begin(); i != last; ++i) pending_encryption -= i->next;
        last->next = pending_encryption;
    }
    else if (plugin)
    {
        place_barrier = true;
    }
    if (plugin) m_send_barriers.push_back({std::move(plugin), unbounded});
    return place_barrier;
}

} // namespace quillon::aux
