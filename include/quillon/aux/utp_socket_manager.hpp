// The uTP sockets multiplexed over the session's UDP sockets.
#pragma once

#include <cstddef>

#include "quillon/time.hpp"

namespace quillon::aux {

class utp_socket_manager
{
public:
    // Runs the sockets' timers; once per session tick.
    void tick(time_point /* now */) {}
    // Releases one cached packet buffer of each cache; once a second.
    void decay() {}
    std::size_t num_sockets() const noexcept { return 0; }
};

} // namespace quillon::aux
