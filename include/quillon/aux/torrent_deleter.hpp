// How a torrent the session made is freed: on the network thread, whatever thread drops its last
// hold (a host thread's read, a disk thread's job or storage), since its destruction gives back what
// the network thread uses unlocked (its peer entries' pool, its connections).
#pragma once

namespace quillon::aux {

class torrent;

struct torrent_deleter
{
    void operator()(torrent* t) const noexcept;
};

} // namespace quillon::aux
