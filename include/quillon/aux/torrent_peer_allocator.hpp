// The pools torrents' peer lists take their entries from, one per kind of entry.
#pragma once

namespace quillon::aux {

class torrent_peer_allocator
{};

} // namespace quillon::aux
