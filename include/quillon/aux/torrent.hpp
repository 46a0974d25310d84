// The torrent as its handles and alerts reach it; the torrent subsystem gives it its body.
#pragma once

#include <cstdint>

#include "quillon/info_hash.hpp"

namespace quillon {

class alert_string_arena;

namespace aux {

class torrent
{
public:
    virtual ~torrent() = default;

    // A copy of the torrent's v1 and v2 info-hashes.
    virtual info_hash_t info_hashes() const = 0;

    // The arena offset of the torrent's display name, copied into the arena at most once per arena
    // generation; -1 when the arena refuses it. Runs on the posting thread under the alert
    // manager's mutex.
    virtual std::int32_t alert_name(alert_string_arena& arena) = 0;
};

} // namespace aux
} // namespace quillon
