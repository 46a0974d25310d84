// What local service discovery reports to the session.
#pragma once

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class lsd_callback
{
public:
    virtual void on_lsd_peer(tcp_endpoint const& peer, sha1_hash const& info_hash) = 0;
    // True when session logging is enabled.
    virtual bool should_log_lsd() const = 0;
    virtual void log_lsd(char const* msg) const = 0;

protected:
    ~lsd_callback() = default;
};

} // namespace quillon::aux
