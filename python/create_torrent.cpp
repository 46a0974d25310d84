// Python torrent-creation classes.
#include "registration.hpp"

namespace quillon::python {

void register_create_torrent() {}

} // namespace quillon::python
