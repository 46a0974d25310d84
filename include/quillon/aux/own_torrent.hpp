// A torrent handle as the session it is given to sees it.
#pragma once

#include <memory>

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

// The handle's torrent when it is one of ses's, else null: another session's torrent is one ses
// does not know, and its state belongs to another network thread.
inline std::shared_ptr<torrent> own_torrent(session_interface const& ses, torrent_handle const& h)
{
    std::shared_ptr<torrent> t = h.lock_torrent();
    if (!t || &t->session() != &ses) return nullptr;
    return t;
}

} // namespace quillon::aux
