// Holds the first thread that starts hashing one piece of the block cache inside that hashing,
// until the test releases it or for ten seconds, and lets the test see another thread wait for the
// piece's flush or hashing to end. Every wait of the test's is bounded by ten seconds too.
#pragma once

#include "quillon/aux/disk_cache.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quillon::test {

class held_piece
{
public:
    explicit held_piece(piece_index_t piece) : m_piece(piece) {}

    // The cache's step hook; what it shares with the test lives as long as either.
    static std::function<void(aux::cache_step, storage_index_t, piece_index_t)>
    hook(std::shared_ptr<held_piece> const& held)
    {
        return [held](aux::cache_step step, storage_index_t, piece_index_t piece) { held->on_step(step, piece); };
    }

    // True once a thread is held inside the piece's hashing.
    bool wait_until_held()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_held; });
    }

    // True once a thread is about to wait for the piece.
    bool wait_until_waited_for()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] { return m_waited_for; });
    }

    void release()
    {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    // Once the held thread went on: true when it was released, false when the ten seconds ran out.
    std::optional<bool> hold_ended() const
    {
        std::lock_guard lock(m_mutex);
        return m_hold_ended;
    }

private:
    static constexpr std::chrono::seconds bound{10};

    void on_step(aux::cache_step step, piece_index_t piece)
    {
        if (piece != m_piece) return;
        std::unique_lock lock(m_mutex);
        if (step == aux::cache_step::waiting)
        {
            // The cache's mutex is held here: only note it.
            m_waited_for = true;
            m_changed.notify_all();
            return;
        }
        if (step != aux::cache_step::hashing || m_held) return;
        m_held = true;
        m_changed.notify_all();
        m_hold_ended = m_changed.wait_for(lock, bound, [&] { return m_released; });
    }

    piece_index_t const m_piece;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_waited_for = false;
    bool m_released = false;
    std::optional<bool> m_hold_ended;
};

} // namespace quillon::test
