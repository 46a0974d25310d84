// The session's I2P name lookups.
#include "quillon/aux/session_impl.hpp"

#include <boost/asio/post.hpp>

namespace quillon::aux {

void session_impl::async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler)
{
    if (m_i2p_names != nullptr)
    {
        m_i2p_names->async_name_lookup(name, std::move(handler));
        return;
    }
    // The session opens no SAM connection yet, so no router can answer; the handler still runs
    // later, as a lookup's would.
    boost::asio::post(m_io_context,
                      [h = std::move(handler)] { h(errors::make_error_code(errors::no_i2p_router), {}); });
}

} // namespace quillon::aux
