// Python torrent_status class.
#include "registration.hpp"

namespace quillon::python {

void register_torrent_status() {}

} // namespace quillon::python
