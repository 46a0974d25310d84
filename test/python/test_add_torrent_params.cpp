// The parameters dictionary converted alone, so that every key's field can be read back before
// any session moves the record's fields into a torrent.
#include "quillon_test.hpp"

#include "add_torrent_params.hpp"

#include <boost/python/def.hpp>

namespace quillon::test {

void register_add_torrent_params_tests()
{
    boost::python::def("dict_to_add_torrent_params", &python::dict_to_add_torrent_params);
}

} // namespace quillon::test
