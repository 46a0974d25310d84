// The download queue: a torrent's queue position is its index here, and each torrent stores it too.
#pragma once

#include <algorithm>
#include <vector>

#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

// Moves `t` to position `p` of `queue`, a negative `p` taking it out; every torrent whose stored
// position changes learns it and queues a state update. The torrent answers `queue_position()`,
// `set_queue_position_stored(position)` and `state_updated()`. False when nothing changed: `p`
// is where the torrent already is, or leaves the queue and it is not in it.
template <typename Torrent>
bool move_in_queue(std::vector<Torrent*>& queue, Torrent& t, queue_position_t p)
{
    int const q = static_cast<int>(t.queue_position());
    int const n = static_cast<int>(queue.size());
    int const target = static_cast<int>(p);
    if (target == q) return false;

    auto const place = [&queue](int first, int last) {
        for (int i = first; i < last; ++i)
        {
            Torrent& moved = *queue[std::size_t(i)];
            if (static_cast<int>(moved.queue_position()) == i) continue;
            moved.set_queue_position_stored(decltype(moved.queue_position())(i));
            moved.state_updated();
        }
    };

    if (target < 0)
    {
        // Not queued: there is nothing to take out.
        if (q < 0) return false;
        queue.erase(queue.begin() + q);
        t.set_queue_position_stored(decltype(t.queue_position())(-1));
        t.state_updated();
        place(q, n - 1);
    }
    else if (q < 0)
    {
        int const at = std::min(target, n);
        queue.insert(queue.begin() + at, &t);
        place(at, n + 1);
    }
    else if (target < q)
    {
        std::rotate(queue.begin() + target, queue.begin() + q, queue.begin() + q + 1);
        place(target, q + 1);
    }
    else
    {
        int const last = std::min(target, n - 1);
        std::rotate(queue.begin() + q, queue.begin() + q + 1, queue.begin() + last + 1);
        place(q, last + 1);
    }
    return true;
}

} // namespace quillon::aux
