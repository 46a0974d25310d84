// The weak reference to a connection that plugins receive.
#include "quillon/aux/peer_connection.hpp"
#include "quillon/extensions.hpp"

namespace quillon {

int peer_connection_handle::type() const
{
    std::shared_ptr<aux::peer_connection> const c = native_handle();
    return c ? static_cast<int>(c->type()) : -1;
}

std::shared_ptr<aux::peer_connection> peer_connection_handle::native_handle() const
{
    return std::dynamic_pointer_cast<aux::peer_connection>(m_connection.lock());
}

} // namespace quillon
