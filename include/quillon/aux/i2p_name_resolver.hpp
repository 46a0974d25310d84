// Looking I2P names (".b32.i2p" and others) up: the session's SAM connection answers with the
// full destination of a name, or an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quillon/error_code.hpp"

namespace quillon::aux {

// Runs on the network thread; the destination is empty on an error.
using i2p_lookup_handler = std::function<void(error_code const&, std::string_view destination)>;

class i2p_name_resolver
{
public:
    virtual void async_name_lookup(std::string const& name, i2p_lookup_handler handler) = 0;

protected:
    ~i2p_name_resolver() = default;
};

} // namespace quillon::aux
