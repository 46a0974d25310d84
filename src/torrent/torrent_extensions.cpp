// The torrent's extensions.
#include "quillon/aux/torrent.hpp"

namespace quillon::aux {

// TODO(issue 33): the extensions hear of the torrent's events once torrent plugins have hooks.
void torrent::add_extension(std::shared_ptr<torrent_plugin> ext) { m_extensions.push_back(std::move(ext)); }

} // namespace quillon::aux
