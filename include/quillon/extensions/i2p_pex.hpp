// The factory of the I2P peer exchange extension's torrent plugin.
#pragma once

#include "quillon/client_data.hpp"

#include <memory>

namespace quillon {

class torrent_handle;
struct torrent_plugin;

// Null when the extension does not apply to the torrent.
std::shared_ptr<torrent_plugin> create_i2p_pex_plugin(torrent_handle const& torrent, client_data_t user_data);

} // namespace quillon
