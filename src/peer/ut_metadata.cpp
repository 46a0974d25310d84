// The metadata exchange extension.
#include "quillon/extensions/ut_metadata.hpp"

namespace quillon {

// The extension itself is not built yet, so it applies to no torrent.
std::shared_ptr<torrent_plugin> create_ut_metadata_plugin(torrent_handle const&, client_data_t) { return nullptr; }

} // namespace quillon
