// The I2P peer exchange extension.
#include "quillon/extensions/i2p_pex.hpp"

namespace quillon {

// The extension itself is not built yet, so it applies to no torrent.
std::shared_ptr<torrent_plugin> create_i2p_pex_plugin(torrent_handle const&, client_data_t) { return nullptr; }

} // namespace quillon
