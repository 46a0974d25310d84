// Ready-made settings packs for two kinds of machine.
#pragma once

#include "quillon/settings_pack.hpp"

namespace quillon {

// For a machine seeding many torrents to many peers: more connections, deeper queues, unlimited
// unchoke slots. Settings it does not name keep their current values when it is applied.
settings_pack high_performance_seed();

// For a machine short of memory: small buffers, queues and caches. The tiny values are exact:
// max_queued_disk_bytes is 1 byte and send_buffer_watermark 9 bytes.
settings_pack min_memory_usage();

} // namespace quillon
