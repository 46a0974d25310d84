// The session's host-name resolver as the engine reaches it.
#pragma once

namespace quillon::aux {

class resolver_interface
{
public:
    // Cancels the look-ups started for cancellation; at session abort.
    virtual void abort() = 0;
    virtual void set_cache_timeout(int seconds) = 0;

protected:
    ~resolver_interface() = default;
};

} // namespace quillon::aux
