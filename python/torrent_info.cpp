// Python torrent_info class and its enums.
#include "registration.hpp"

#include "quillon/info_hash.hpp"

#include <boost/python/enum.hpp>

namespace quillon::python {

void register_torrent_info()
{
    boost::python::enum_<protocol_version>("protocol_version")
        .value("V1", protocol_version::V1)
        .value("V2", protocol_version::V2);
}

} // namespace quillon::python
