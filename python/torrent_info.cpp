// Python torrent_info class and its enums.
#include "registration.hpp"

namespace quillon::python {

void register_torrent_info() {}

} // namespace quillon::python
