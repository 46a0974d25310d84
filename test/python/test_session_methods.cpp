// Session extensions seen from a torrent: a factory that counts the torrents it is asked about.
#include "quillon_test.hpp"

#include "quillon/session_handle.hpp"

#include <boost/python/def.hpp>

#include <atomic>
#include <memory>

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

} // namespace

void register_session_method_tests()
{
    boost::python::def("add_counting_extension", &add_counting_extension);
    boost::python::def("counted_torrents", &counted_torrents);
}

} // namespace quillon::test
