// Session extensions seen from a torrent: a factory that counts the torrents it is asked about; the
// peer classes the session's filters give an address.
#include "quillon_test.hpp"

#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/impl/session_handle.hpp"

#include <boost/python/def.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::test {

namespace {

std::atomic<int> torrents_offered{0};

void add_counting_extension(session_handle& ses)
{
    ses.add_extension([](torrent_handle const&, client_data_t) -> std::shared_ptr<torrent_plugin> {
        ++torrents_offered;
        return nullptr;
    });
}

int counted_torrents() { return torrents_offered.load(); }

// The classes the session's two filters give a peer at `ip` over sockets of the type, as bits.
std::uint32_t peer_class_mask(session_handle& ses, std::string const& ip, int socket_type)
{
    return ses.sync_call_ret([&](aux::session_impl& impl) {
        aux::peer_class_set classes;
        impl.set_peer_classes(&classes, boost::asio::ip::make_address(ip),
                              static_cast<peer_class_type_filter::socket_type_t>(socket_type));
        std::uint32_t mask = 0;
        while (classes.num_classes() > 0)
        {
            peer_class_t const c = classes.class_at(0);
            mask |= std::uint32_t(1) << static_cast<std::uint32_t>(c);
            classes.remove_class(impl.peer_classes(), c);
        }
        return mask;
    });
}

} // namespace

void register_session_method_tests()
{
    boost::python::def("add_counting_extension", &add_counting_extension);
    boost::python::def("counted_torrents", &counted_torrents);
    boost::python::def("peer_class_mask", &peer_class_mask);
}

} // namespace quillon::test
