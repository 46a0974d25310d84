// The public, copyable reference to one torrent; it never keeps the torrent alive.
#pragma once

#include <memory>

#include "quillon/info_hash.hpp"

namespace quillon {

namespace aux {
class torrent;
}

class torrent_handle
{
public:
    torrent_handle() noexcept = default;
    explicit torrent_handle(std::weak_ptr<aux::torrent> t) noexcept : m_torrent(std::move(t)) {}

    // True while the torrent exists.
    bool is_valid() const noexcept { return !m_torrent.expired(); }

    // The torrent's info-hashes; both all zero once the torrent is gone. Never throws.
    info_hash_t info_hashes() const;

    // The torrent itself, or null once it is gone.
    std::shared_ptr<aux::torrent> lock_torrent() const noexcept { return m_torrent.lock(); }

    // Equal when both refer to the same torrent, even after it is gone; two empty handles are equal.
    bool operator==(torrent_handle const& other) const noexcept
    {
        return !m_torrent.owner_before(other.m_torrent) && !other.m_torrent.owner_before(m_torrent);
    }

private:
    std::weak_ptr<aux::torrent> m_torrent;
};

} // namespace quillon
