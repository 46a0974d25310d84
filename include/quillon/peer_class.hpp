// The host's view of a peer class: its id type and the record of its settings.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {

using peer_class_t = std::uint32_t;

struct peer_class_info
{
    bool ignore_unchoke_slots = false;
    int connection_limit_factor = 0;
    std::string label;
    // Bytes per second; 0 is unlimited.
    int upload_limit = 0;
    int download_limit = 0;
    int upload_priority = 0;
    int download_priority = 0;
};

} // namespace quillon
