// Freeing a torrent on the network thread.
#include "quillon/aux/torrent_deleter.hpp"

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <memory>

namespace quillon::aux {

void torrent_deleter::operator()(torrent* t) const noexcept
{
    auto& ses = t->session();
    // Before and after the loop the thread at hand owns the session.
    if (ses.is_network_thread())
    {
        delete t;
        return;
    }
    // A disk thread holds work on the loop, which runs this before it can end.
    boost::asio::post(ses.get_context(), [owned = std::unique_ptr<torrent>(t)] {});
}

} // namespace quillon::aux
