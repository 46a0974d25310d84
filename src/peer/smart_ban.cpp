// The smart-ban extension.
#include "quillon/extensions/smart_ban.hpp"

namespace quillon {

// The extension itself is not built yet, so it applies to no torrent.
std::shared_ptr<torrent_plugin> create_smart_ban_plugin(torrent_handle const&, client_data_t) { return nullptr; }

} // namespace quillon
