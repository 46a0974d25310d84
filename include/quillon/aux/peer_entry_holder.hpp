// A torrent plugin that keeps pointers to peer-list entries: the torrent tells it which entries it
// frees, so that none is dereferenced afterwards.
#pragma once

#include <span>

namespace quillon::aux {

struct torrent_peer;

class peer_entry_holder
{
public:
    // The entries are freed already: only their addresses may be compared.
    virtual void erase_peer_entries(std::span<torrent_peer* const> erased) = 0;
    // The whole peer list goes (session shutdown).
    virtual void forget_all_peer_entries() = 0;

protected:
    ~peer_entry_holder() = default;
};

} // namespace quillon::aux
