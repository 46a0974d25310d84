// The observers of the requests a node sends on its own: refresh pings and announces.
#pragma once

#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

// Offers the nodes a refresh reply names to the routing table.
class ping_observer : public observer
{
public:
    using observer::observer;
    void reply(msg const& m) override;
};

// An announce needs no more than the reply itself.
class announce_observer : public observer
{
public:
    using observer::observer;
    void reply(msg const&) override { flags |= flag_done; }
};

} // namespace quillon::dht
