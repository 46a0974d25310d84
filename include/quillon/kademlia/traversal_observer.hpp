// The observers of lookups that read only the nodes of a reply, or nothing at all.
#pragma once

#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

// Marks the request done and tells its lookup nothing.
class null_observer : public observer
{
public:
    using observer::observer;
    void reply(msg const&) override { flags |= flag_done; }
};

// Offers the nodes a reply names to the routing table and the lookup, and takes the reply's id.
class traversal_observer : public observer
{
public:
    using observer::observer;
    void reply(msg const& m) override;

protected:
    // The reply's "r" dictionary when it carries a whole "id"; otherwise logs what is missing,
    // counts the reply as a timeout and gives an empty node.
    bdecode_node checked_response(msg const& m);
};

} // namespace quillon::dht
