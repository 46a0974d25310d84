// The session's host-name resolver as the engine reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"

namespace quillon::aux {

using resolver_flags = bitfield_flag<std::uint8_t, struct resolver_flag_tag>;

// Answer from the caches only, however old the entry; never start a lookup.
inline constexpr resolver_flags resolve_cache_only{1};
// A lookup started for this request is one that abort() cancels.
inline constexpr resolver_flags resolve_abortable{2};

class resolver_interface
{
public:
    using callback_t = std::function<void(error_code const&, std::vector<address> const&)>;

    // The handler is called exactly once, on the network thread, never inside this call.
    virtual void async_resolve(std::string const& host, resolver_flags flags, callback_t handler) = 0;
    // Cancels the lookups started with resolve_abortable; at session abort.
    virtual void abort() = 0;
    virtual void set_cache_timeout(int seconds) = 0;

protected:
    ~resolver_interface() = default;
};

} // namespace quillon::aux
