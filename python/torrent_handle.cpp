// Python torrent_handle class.
#include "registration.hpp"

namespace quillon::python {

void register_torrent_handle() {}

} // namespace quillon::python
