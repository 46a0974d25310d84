// One request for quota queued with a bandwidth manager.
#pragma once

#include <array>
#include <memory>

#include "quillon/aux/bandwidth_socket.hpp"

namespace quillon::aux {

class bandwidth_channel;

struct bw_request
{
    static constexpr int max_channels = 10;
    // Ticks a request may wait before it is handed whatever it has got, if anything.
    static constexpr int initial_ttl = 20;

    bw_request(std::shared_ptr<bandwidth_socket> p, int blk, int prio)
        : peer(std::move(p)), priority(prio), request_size(blk)
    {}

    // Takes this request's share of every channel it waits on for the current round; returns
    // the bytes assigned in this round.
    int assign_bandwidth();

    std::shared_ptr<bandwidth_socket> peer;
    int priority;
    int assigned = 0;
    int request_size;
    int ttl = initial_ttl;
    // The limited channels this request waits on, in order; the rest are null.
    std::array<bandwidth_channel*, max_channels> channel{};
};

} // namespace quillon::aux
