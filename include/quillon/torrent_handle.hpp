// The public, copyable reference to one torrent; it never keeps the torrent alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    explicit torrent_handle(std::weak_ptr<aux::torrent> t) noexcept
        : m_torrent(std::move(t)), m_address(reinterpret_cast<std::uintptr_t>(m_torrent.lock().get()))
    {}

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
    bool operator<(torrent_handle const& other) const noexcept { return m_torrent.owner_before(other.m_torrent); }

    // The torrent's address, kept from construction: 0 for an empty handle, unchanged once the
    // torrent is gone, so it agrees with ==.
    std::size_t hash_value() const noexcept { return static_cast<std::size_t>(m_address); }

    // Throws errors::invalid_torrent_handle.
    [[noreturn]] static void throw_invalid_handle();

    // The three ways a call reaches the network thread: run at once when the caller is the
    // network thread, queued on its loop otherwise. `f` is invoked with the torrent and `a`.
    // A handle whose torrent is gone throws errors::invalid_torrent_handle before anything is
    // queued. async_call returns at once; an exception from `f` becomes a torrent_error_alert.
    // sync_call and sync_call_ret wait, then rethrow whatever `f` threw; sync_call_ret returns
    // `f`'s result, or `def` when the call could not assign one. Bodies:
    // quillon/impl/torrent_handle.hpp.
    template <typename Fun, typename... Args>
    void async_call(Fun f, Args&&... a) const;
    template <typename Fun, typename... Args>
    void sync_call(Fun f, Args&&... a) const;
    template <typename Ret, typename Fun, typename... Args>
    Ret sync_call_ret(Ret def, Fun f, Args&&... a) const;

private:
    std::weak_ptr<aux::torrent> m_torrent;
    std::uintptr_t m_address = 0;
};

} // namespace quillon

template <>
struct std::hash<quillon::torrent_handle>
{
    std::size_t operator()(quillon::torrent_handle const& h) const noexcept { return h.hash_value(); }
};
